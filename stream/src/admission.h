// Who a connection is counted against, and what a refused one is told. No socket: the server
// applies the limits (server.cpp), this says what they count and what the answer is.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace tavrel::stream {

// The client a connection counts against: its IPv4 address (an IPv4-mapped IPv6 one as the
// IPv4 address it is), or the first nIpv6PrefixBits bits of its IPv6 address, written as a
// prefix ("fd00:1:2:3::/64"): one host is usually given a whole /64 to pick addresses from.
std::string strClientOf(const boost::asio::ip::address& address, int nIpv6PrefixBits);

// A complete answer for a connection that gets no room: 503 with the reason and Retry-After,
// and the connection closed after it. Small enough for any fresh socket to take at once.
std::string strRefusal(std::string_view why, std::chrono::seconds retryAfter);

}  // namespace tavrel::stream
