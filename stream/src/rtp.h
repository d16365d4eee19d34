// RTP for H.264 (RFC 6184, packetization mode 1 without aggregation): one NAL unit per packet
// when it fits, fragmentation units (FU-A) when it does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::stream {

inline constexpr std::uint8_t kRtpPayloadType = 96;
inline constexpr std::uint32_t kRtpClockHz = 90000;
inline constexpr std::size_t kRtpHeaderBytes = 12;

enum NalType : std::uint8_t { kNalIdr = 5, kNalSps = 7, kNalPps = 8, kNalFuA = 28 };

// A NAL unit inside an Annex B byte stream, without its start code.
struct NalUnit {
    const std::uint8_t* pu8 = nullptr;
    std::size_t nSize = 0;
    std::uint8_t u8Type() const { return pu8[0] & 0x1f; }
};

// The NAL units of an Annex B access unit, in order (empty ones skipped).
void vSplitAnnexB(const std::uint8_t* pu8, std::size_t nSize, std::vector<NalUnit>& grOut);

// The packets of one access unit, back to back in one buffer.
struct RtpPackets {
    std::vector<std::uint8_t> grBytes;
    std::vector<std::size_t> grEnds;  // end of each packet in grBytes
    bool bIdr = false;

    std::size_t nCount() const { return grEnds.size(); }
    const std::uint8_t* pu8Packet(std::size_t i) const {
        return grBytes.data() + (i == 0 ? 0 : grEnds[i - 1]);
    }
    std::size_t nPacketSize(std::size_t i) const {
        return grEnds[i] - (i == 0 ? 0 : grEnds[i - 1]);
    }
    void vClear() {
        grBytes.clear();
        grEnds.clear();
        bIdr = false;
    }
};

// One RTP stream: its SSRC and sequence numbers, and the parameter sets seen so far, so that
// every IDR carries them even from an encoder that sends them only once.
class RtpPacketiser {
public:
    RtpPacketiser(std::uint32_t u32Ssrc, std::uint16_t u16FirstSeq, std::size_t nMaxPayload);

    // Replaces out with the packets of one access unit (Annex B), the marker bit on the last.
    void vPacketise(const std::uint8_t* pu8Au, std::size_t nAu, std::uint32_t u32Timestamp,
                    RtpPackets& out);

    // Parameter sets the encoder gave out of band (Annex B), to put before IDRs that lack them.
    void vKeepParameterSets(const std::uint8_t* pu8, std::size_t nSize);

    std::uint32_t u32Ssrc() const { return m_u32Ssrc; }

private:
    void vHeader(RtpPackets& out, std::uint32_t u32Timestamp, bool bMarker);
    void vNal(const NalUnit& nal, bool bLast, std::uint32_t u32Timestamp, RtpPackets& out);
    // Keeps the SPS and PPS among m_grNals; tells which were there.
    void vKeep(bool& bSps, bool& bPps);

    const std::uint32_t m_u32Ssrc;
    std::uint16_t m_u16Seq;
    const std::size_t m_nMaxPayload;
    std::vector<std::uint8_t> m_grSps;
    std::vector<std::uint8_t> m_grPps;
    std::vector<NalUnit> m_grNals;  // scratch
};

}  // namespace tavrel::stream
