// RTCP as the H.264 sender speaks it: sender reports out (RFC 3550), and the receivers'
// compound packets in, read for keyframe requests: PLI (RFC 4585) and FIR (RFC 5104).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrel::stream {

// What one received datagram says.
struct RtcpFeedback {
    bool bValid = false;  // false: malformed, and nothing in it is acted on
    int nPackets = 0;     // RTCP packets in the compound
    int nKeyframeRequests = 0;
};

// Checks every packet of a compound datagram (version, lengths, padding, feedback sizes) and
// counts the PLIs and FIRs in it. Never reads outside the bytes given.
RtcpFeedback feedbackFromRtcp(const std::uint8_t* pu8, std::size_t nSize);

struct SenderReport {
    std::uint32_t u32Ssrc = 0;
    std::uint64_t u64Ntp = 0;           // wall clock, NTP format (seconds since 1900 . 2^-32 s)
    std::uint32_t u32RtpTimestamp = 0;  // the same instant on the RTP clock
    std::uint32_t u32Packets = 0;
    std::uint32_t u32Octets = 0;  // payload octets
};

// A compound of a sender report and an SDES with the CNAME; replaces grOut's contents.
void vBuildSenderReport(const SenderReport& sr, std::string_view cname,
                        std::vector<std::uint8_t>& grOut);

// RTCP packet types and feedback formats.
inline constexpr std::uint8_t kRtcpSr = 200;
inline constexpr std::uint8_t kRtcpRr = 201;
inline constexpr std::uint8_t kRtcpSdes = 202;
inline constexpr std::uint8_t kRtcpPsfb = 206;
inline constexpr std::uint8_t kPsfbPli = 1;
inline constexpr std::uint8_t kPsfbFir = 4;

}  // namespace tavrel::stream
