// The hand-over of raw frames from the caller of PutFrame to the encoder thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tavrel::stream {

// One raw frame, packed rows of nWidth * nChannels bytes.
struct RawFrame {
    std::vector<std::uint8_t> grPixels;  // grows to the largest frame seen, never shrinks
    int nWidth = 0;
    int nHeight = 0;
    int nChannels = 1;           // 1 grey, 3 BGR, 4 BGRA
    std::uint64_t u64Seq = 0;    // 1 for the first frame put, 0 while empty
    std::int64_t i64TimeUs = 0;  // wall-clock capture time, for the viewers' timestamp header
    std::chrono::steady_clock::time_point tpPut;

    std::size_t nBytes() const {
        return static_cast<std::size_t>(nWidth) * static_cast<std::size_t>(nHeight) *
               static_cast<std::size_t>(nChannels);
    }
};

// Triple buffer: the producer always has a slot to write, the consumer always holds the newest
// complete frame it has taken, and neither ever waits for the other. Single producer (PutFrame is
// serialised by the caller, as the publisher's lock does), single consumer (the encoder thread).
class FrameStore {
public:
    // Sizes every slot for frames of nBytes, before the producer and the consumer start.
    void vReserve(std::size_t nBytes) {
        for (RawFrame& f : m_grFrames) f.grPixels.resize(nBytes);
    }

    // Producer side.
    RawFrame& back() { return m_grFrames[m_nBack]; }
    void publish() {
        m_nBack = m_u8Middle.exchange(static_cast<std::uint8_t>(m_nBack | kFresh),
                                      std::memory_order_acq_rel) &
                  kIndex;
    }

    // Consumer side: swaps in the newest published frame if there is one; returns whether it did.
    bool take() {
        if ((m_u8Middle.load(std::memory_order_acquire) & kFresh) == 0) return false;
        m_nFront = m_u8Middle.exchange(m_nFront, std::memory_order_acq_rel) & kIndex;
        return true;
    }
    const RawFrame& front() const { return m_grFrames[m_nFront]; }

private:
    static constexpr std::uint8_t kIndex = 0x3;
    static constexpr std::uint8_t kFresh = 0x4;

    std::array<RawFrame, 3> m_grFrames;
    std::uint8_t m_nBack = 0;                 // producer only
    std::atomic<std::uint8_t> m_u8Middle{1};  // index, plus kFresh when not yet taken
    std::uint8_t m_nFront = 2;                // consumer only
};

}  // namespace tavrel::stream
