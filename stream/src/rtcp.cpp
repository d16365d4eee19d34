#include "rtcp.h"

#include <algorithm>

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

void vPut32(std::vector<std::uint8_t>& gr, std::uint32_t u32) {
    gr.push_back(static_cast<std::uint8_t>(u32 >> 24));
    gr.push_back(static_cast<std::uint8_t>(u32 >> 16));
    gr.push_back(static_cast<std::uint8_t>(u32 >> 8));
    gr.push_back(static_cast<std::uint8_t>(u32));
}

}  // namespace

void vBuildSenderReport(const SenderReport& sr, std::string_view cname,
                        std::vector<std::uint8_t>& grOut) {
    grOut.clear();
    // SR without report blocks: 7 words.
    grOut.insert(grOut.end(), {0x80, kRtcpSr, 0, 6});
    vPut32(grOut, sr.u32Ssrc);
    vPut32(grOut, static_cast<std::uint32_t>(sr.u64Ntp >> 32));
    vPut32(grOut, static_cast<std::uint32_t>(sr.u64Ntp));
    vPut32(grOut, sr.u32RtpTimestamp);
    vPut32(grOut, sr.u32Packets);
    vPut32(grOut, sr.u32Octets);
    // SDES, one chunk: SSRC, CNAME item, end of list, padded to a word.
    const std::size_t nName = std::min<std::size_t>(cname.size(), 255);
    const std::size_t nChunk = 4 + 2 + nName + 1;
    const std::size_t nPadded = (nChunk + 3) / 4 * 4;
    const std::size_t nWords = nPadded / 4;  // length field: words after the first, so +1 - 1
    grOut.insert(grOut.end(), {0x81, kRtcpSdes, static_cast<std::uint8_t>(nWords >> 8),
                               static_cast<std::uint8_t>(nWords)});
    vPut32(grOut, sr.u32Ssrc);
    grOut.push_back(1);  // CNAME
    grOut.push_back(static_cast<std::uint8_t>(nName));
    grOut.insert(grOut.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(nName));
    for (std::size_t i = nChunk - 1; i < nPadded; ++i) grOut.push_back(0);
}

}  // namespace tavrel::stream
