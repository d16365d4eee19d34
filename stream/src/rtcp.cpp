#include "rtcp.h"

#include <algorithm>
#include <cstring>

namespace tavrel::stream {

RtcpFeedback feedbackFromRtcp(const std::uint8_t* pu8, std::size_t nSize) {
    RtcpFeedback fb;
    int nRequests = 0;
    std::size_t nAt = 0;
    if (nSize < 4) return fb;
    while (nAt < nSize) {
        if (nSize - nAt < 4) return fb;
        const std::uint8_t* p = pu8 + nAt;
        if ((p[0] >> 6) != 2) return fb;
        const bool bPadding = (p[0] & 0x20) != 0;
        const std::uint8_t u8Count = p[0] & 0x1f;  // FMT for feedback packets
        const std::uint8_t u8Type = p[1];
        const std::size_t nBytes = (static_cast<std::size_t>(p[2]) << 8 | p[3]) * 4 + 4;
        if (nBytes > nSize - nAt) return fb;
        std::size_t nBody = nBytes;
        if (bPadding) {
            // Only the last packet of a compound may be padded, by at least one octet.
            if (nAt + nBytes != nSize) return fb;
            const std::uint8_t u8Pad = p[nBytes - 1];
            if (u8Pad == 0 || u8Pad > nBytes - 4) return fb;
            nBody -= u8Pad;
        }
        // Types outside RTCP's range are RTP, or noise.
        if (u8Type < 192 || u8Type > 223) return fb;
        switch (u8Type) {
            case kRtcpSr:
                if (nBody < 28 + static_cast<std::size_t>(u8Count) * 24) return fb;
                break;
            case kRtcpRr:
                if (nBody < 8 + static_cast<std::size_t>(u8Count) * 24) return fb;
                break;
            case kRtcpPsfb:
                // Sender SSRC and media SSRC, then the format's own part.
                if (nBody < 12) return fb;
                if (u8Count == kPsfbPli) {
                    ++nRequests;
                } else if (u8Count == kPsfbFir) {
                    // Entries of 8 octets (SSRC, sequence number, reserved); at least one.
                    const std::size_t nFci = nBody - 12;
                    if (nFci == 0 || nFci % 8 != 0) return fb;
                    ++nRequests;
                }
                break;
            default:
                break;  // others (SDES, BYE, RTPFB, ...) are not ours to read
        }
        ++fb.nPackets;
        nAt += nBytes;
    }
    fb.bValid = true;
    fb.nKeyframeRequests = nRequests;
    return fb;
}

namespace {

std::uint8_t* pu8Put32(std::uint8_t* p, std::uint32_t u32) {
    p[0] = static_cast<std::uint8_t>(u32 >> 24);
    p[1] = static_cast<std::uint8_t>(u32 >> 16);
    p[2] = static_cast<std::uint8_t>(u32 >> 8);
    p[3] = static_cast<std::uint8_t>(u32);
    return p + 4;
}

}  // namespace

void vBuildSenderReport(const SenderReport& sr, std::string_view cname,
                        std::vector<std::uint8_t>& grOut) {
    // SDES, one chunk: SSRC, the CNAME item, the end of the list, padded to a word.
    const std::size_t nName = std::min<std::size_t>(cname.size(), 255);
    const std::size_t nChunk = 4 + 2 + nName + 1;
    const std::size_t nPadded = (nChunk + 3) / 4 * 4;
    // The SR without report blocks is 7 words; a length field counts the words after the first.
    constexpr std::size_t kSrBytes = 28;
    grOut.assign(kSrBytes + 4 + nPadded, 0);
    std::uint8_t* p = grOut.data();
    p = pu8Put32(p, 0x80u << 24 | std::uint32_t{kRtcpSr} << 16 | 6);
    p = pu8Put32(p, sr.u32Ssrc);
    p = pu8Put32(p, static_cast<std::uint32_t>(sr.u64Ntp >> 32));
    p = pu8Put32(p, static_cast<std::uint32_t>(sr.u64Ntp));
    p = pu8Put32(p, sr.u32RtpTimestamp);
    p = pu8Put32(p, sr.u32Packets);
    p = pu8Put32(p, sr.u32Octets);
    p = pu8Put32(
        p, 0x81u << 24 | std::uint32_t{kRtcpSdes} << 16 | static_cast<std::uint32_t>(nPadded / 4));
    p = pu8Put32(p, sr.u32Ssrc);
    *p++ = 1;  // CNAME
    *p++ = static_cast<std::uint8_t>(nName);
    if (nName > 0) std::memcpy(p, cname.data(), nName);
    // The end of the list and the padding are the zeros already there.
}

}  // namespace tavrel::stream
