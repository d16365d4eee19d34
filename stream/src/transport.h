// A connection's byte stream: plain TCP, or TLS over it. The session reads and writes through
// it the same way either way; only the start (the handshake) differs. Its timeouts are the TCP
// stream's, so they cover the TLS records as well.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <optional>
#include <utility>

namespace tavrel::stream {

class Transport {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    // pTls: the server's context for HTTPS; nullptr: plain HTTP.
    Transport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* pTls)
        : m_tcp(std::move(socket)) {
        if (pTls != nullptr) m_tls.emplace(m_tcp, *pTls);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    bool bTls() const { return m_tls.has_value(); }
    // The TCP layer: socket options, timeouts, closing, and bytes that are not TLS.
    boost::beast::tcp_stream& tcp() { return m_tcp; }
    boost::asio::ip::tcp::socket& socket() { return m_tcp.socket(); }
    template <class Duration>
    void expires_after(Duration d) {
        m_tcp.expires_after(d);
    }
    void expires_never() { m_tcp.expires_never(); }
    void close() { m_tcp.close(); }

    // The TLS handshake, given what was read of it already.
    template <class Handler>
    void vHandshake(boost::asio::const_buffer received, Handler&& handler) {
        m_tls->async_handshake(boost::asio::ssl::stream_base::server, received,
                               std::forward<Handler>(handler));
    }

    // AsyncReadStream and AsyncWriteStream, for Beast's reads and writes and our own.
    executor_type get_executor() { return m_tcp.get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto&& handler, const MutableBuffers& b) {
                if (m_tls) {
                    m_tls->async_read_some(b, std::forward<decltype(handler)>(handler));
                } else {
                    m_tcp.async_read_some(b, std::forward<decltype(handler)>(handler));
                }
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto&& handler, const ConstBuffers& b) {
                if (m_tls) {
                    m_tls->async_write_some(b, std::forward<decltype(handler)>(handler));
                } else {
                    m_tcp.async_write_some(b, std::forward<decltype(handler)>(handler));
                }
            },
            token, buffers);
    }

private:
    boost::beast::tcp_stream m_tcp;
    // Over m_tcp, which it refers to: declared after it, so it goes first.
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream&>> m_tls;
};

}  // namespace tavrel::stream
