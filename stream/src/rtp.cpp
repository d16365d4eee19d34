/*
 * Turns H.264 access units in Annex B form into RTP packets. vPacketise splits the unit, stores
 * the parameter sets it finds, puts stored ones before an IDR that lacks them, and hands each NAL
 * unit to vNal, which writes it whole or in fragments behind headers from vHeader. The sequence
 * number and the parameter sets carry over between calls, so access units have to come in stream
 * order. The NAL list points into the caller's bytes and is refilled by each split.
 */
#include "rtp.h"

#include <algorithm>

namespace tavrel::stream {

// The bytes 00 00 00 01 67 42 00 00 01 68 give two units: a start code at 1 begins the first at 4,
// the next one at 6 ends it, and the second is the single byte at 9. Bytes before the first start
// code are dropped.
void vSplitAnnexB(const std::uint8_t* pu8, std::size_t nSize, std::vector<NalUnit>& grOut) {
    grOut.clear();
    // Start of the NAL unit being read; SIZE_MAX before the first start code.
    std::size_t nStart = SIZE_MAX;
    std::size_t i = 0;
    const auto vEnd = [&](std::size_t nEnd) {
        // The zeros of a four-byte start code belong to no NAL unit.
        while (nEnd > nStart && pu8[nEnd - 1] == 0) --nEnd;
        // Leaving out empty units is what lets u8Type read the first byte unchecked.
        if (nStart != SIZE_MAX && nEnd > nStart)
            grOut.push_back(NalUnit{pu8 + nStart, nEnd - nStart});
    };
    while (i + 2 < nSize) {
        if (pu8[i] == 0 && pu8[i + 1] == 0 && pu8[i + 2] == 1) {
            vEnd(i);
            i += 3;
            nStart = i;
        } else {
            ++i;
        }
    }
    vEnd(nSize);
}

RtpPacketiser::RtpPacketiser(std::uint32_t u32Ssrc, std::uint16_t u16FirstSeq,
                             std::size_t nMaxPayload)
    : m_u32Ssrc(u32Ssrc),
      m_u16Seq(u16FirstSeq),
      m_nMaxPayload(std::max<std::size_t>(nMaxPayload, 16)) {}

void RtpPacketiser::vHeader(RtpPackets& out, std::uint32_t u32Timestamp, bool bMarker) {
    // Wraps from 65535 to 0 by its type, as RTP sequence numbers do.
    const std::uint16_t u16Seq = m_u16Seq++;
    const std::uint8_t grHeader[kRtpHeaderBytes] = {
        0x80,  // version 2, no padding, no extension, no CSRC
        static_cast<std::uint8_t>((bMarker ? 0x80 : 0) | kRtpPayloadType),
        static_cast<std::uint8_t>(u16Seq >> 8),
        static_cast<std::uint8_t>(u16Seq),
        static_cast<std::uint8_t>(u32Timestamp >> 24),
        static_cast<std::uint8_t>(u32Timestamp >> 16),
        static_cast<std::uint8_t>(u32Timestamp >> 8),
        static_cast<std::uint8_t>(u32Timestamp),
        static_cast<std::uint8_t>(m_u32Ssrc >> 24),
        static_cast<std::uint8_t>(m_u32Ssrc >> 16),
        static_cast<std::uint8_t>(m_u32Ssrc >> 8),
        static_cast<std::uint8_t>(m_u32Ssrc),
    };
    out.grBytes.insert(out.grBytes.end(), grHeader, grHeader + kRtpHeaderBytes);
}

void RtpPacketiser::vNal(const NalUnit& nal, bool bLast, std::uint32_t u32Timestamp,
                         RtpPackets& out) {
    if (nal.nSize <= m_nMaxPayload) {
        vHeader(out, u32Timestamp, bLast);
        out.grBytes.insert(out.grBytes.end(), nal.pu8, nal.pu8 + nal.nSize);
        out.grEnds.push_back(out.grBytes.size());
        return;
    }
    // FU-A: the NAL header's F and NRI bits in the indicator, its type in the FU header.
    const std::uint8_t u8Indicator = static_cast<std::uint8_t>((nal.pu8[0] & 0xe0) | kNalFuA);
    // The indicator and the FU header take two bytes; the constructor's floor of 16 keeps the
    // chunk above zero.
    const std::size_t nChunk = m_nMaxPayload - 2;
    // Starts at 1 because the NAL header travels in those two bytes. With a limit of 1200, a unit
    // of 3000 bytes starting with 0x65 gives chunks of 1198, 1198 and 603, the indicator 0x7c and
    // the FU headers 0x85, 0x05 and 0x45.
    for (std::size_t nAt = 1; nAt < nal.nSize;) {
        const std::size_t n = std::min(nChunk, nal.nSize - nAt);
        const bool bFirst = nAt == 1;
        const bool bEnd = nAt + n == nal.nSize;
        vHeader(out, u32Timestamp, bLast && bEnd);
        out.grBytes.push_back(u8Indicator);
        out.grBytes.push_back(
            static_cast<std::uint8_t>((bFirst ? 0x80 : 0) | (bEnd ? 0x40 : 0) | nal.u8Type()));
        out.grBytes.insert(out.grBytes.end(), nal.pu8 + nAt, nal.pu8 + nAt + n);
        out.grEnds.push_back(out.grBytes.size());
        nAt += n;
    }
}

void RtpPacketiser::vKeep(bool& bSps, bool& bPps) {
    bSps = false;
    bPps = false;
    for (const NalUnit& nal : m_grNals) {
        if (nal.u8Type() == kNalSps) {
            // Copied, since the unit only points into the caller's buffer.
            m_grSps.assign(nal.pu8, nal.pu8 + nal.nSize);
            bSps = true;
        } else if (nal.u8Type() == kNalPps) {
            m_grPps.assign(nal.pu8, nal.pu8 + nal.nSize);
            bPps = true;
        }
    }
}

void RtpPacketiser::vKeepParameterSets(const std::uint8_t* pu8, std::size_t nSize) {
    vSplitAnnexB(pu8, nSize, m_grNals);
    bool bSps = false;
    bool bPps = false;
    vKeep(bSps, bPps);
}

void RtpPacketiser::vPacketise(const std::uint8_t* pu8Au, std::size_t nAu,
                               std::uint32_t u32Timestamp, RtpPackets& out) {
    out.vClear();
    vSplitAnnexB(pu8Au, nAu, m_grNals);
    bool bSps = false;
    bool bPps = false;
    vKeep(bSps, bPps);
    for (const NalUnit& nal : m_grNals) out.bIdr |= nal.u8Type() == kNalIdr;
    // A receiver that joins at this IDR needs the parameter sets in front of it.
    if (out.bIdr && !bSps && !m_grSps.empty()) {
        // m_grNals holds at least the IDR here, so bLast is false and the marker is left to the
        // loop below.
        vNal(NalUnit{m_grSps.data(), m_grSps.size()}, m_grNals.empty(), u32Timestamp, out);
    }
    if (out.bIdr && !bPps && !m_grPps.empty()) {
        vNal(NalUnit{m_grPps.data(), m_grPps.size()}, m_grNals.empty(), u32Timestamp, out);
    }
    for (std::size_t i = 0; i < m_grNals.size(); ++i) {
        vNal(m_grNals[i], i + 1 == m_grNals.size(), u32Timestamp, out);
    }
}

}  // namespace tavrel::stream
