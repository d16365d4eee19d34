/*
 * Turns a peer's address into the text its connections are counted under, and builds the whole 503
 * answer for a refused one; both functions work on their arguments alone and share no state.
 */
#include "admission.h"

namespace tavrel::stream {

namespace asio = boost::asio;

std::string strClientOf(const asio::ip::address& address, int nIpv6PrefixBits) {
    if (address.is_v4()) return address.to_string();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    const int nBits = nIpv6PrefixBits < 0 ? 0 : nIpv6PrefixBits > 128 ? 128 : nIpv6PrefixBits;
    // Clears the bits past the prefix, byte by byte. With nBits 60, byte 7 has nKeep 4: 0xff00 >>
    // 4 is 0x0ff0 and the cast leaves 0xf0, so its upper four bits stay.
    for (int i = 0; i < 16; ++i) {
        const int nKeep = nBits - 8 * i;
        if (nKeep >= 8) continue;
        bytes[static_cast<std::size_t>(i)] &=
            nKeep <= 0 ? 0 : static_cast<unsigned char>(0xff00u >> nKeep);
    }
    return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(nBits);
}

std::string strRefusal(std::string_view why, std::chrono::seconds retryAfter) {
    const std::string strBody = std::string(why) + "\n";
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Type: text/plain\r\n"
           "Cache-Control: no-store\r\n"
           "Retry-After: " +
           std::to_string(retryAfter.count()) +
           "\r\n"
           "Connection: close\r\n"
           "Content-Length: " +
           std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
}

}  // namespace tavrel::stream
