// HTTPS for a source: the server's TLS context from the settings' certificate and key, and the
// answer for a client that speaks plain HTTP to it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "handler.h"
#include "settings.h"

namespace tavrel::stream {

// The context for the settings' certificate and key (TLS 1.2 and later, no renegotiation), or
// nullptr with strWhy naming the setting and what is wrong with it. strWarning: a key file that
// others than its owner may read (it is used all the same).
std::unique_ptr<boost::asio::ssl::context> pTlsContext(const Settings& settings,
                                                       std::string& strWhy,
                                                       std::string& strWarning);

// The first byte of every TLS connection (a handshake record); plain HTTP starts otherwise.
inline constexpr unsigned char kTlsHandshakeByte = 0x16;

// For a request in plain HTTP on the HTTPS port: 400, and the connection closed.
Response responsePlainHttpOnTls();

}  // namespace tavrel::stream
