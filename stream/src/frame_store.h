// The frame store: the frames put by the application, held for the readers that encode them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_ref.h"
#include "mutex.h"
#include "raw_frame.h"
#include "thread_annotations.h"

namespace tavrel::stream {

// Frames from PutFrame to the encoder threads. The producer always finds a slot that nobody
// holds (there is one per reader, plus the newest and the one being written), so it never waits
// for a reader; readers always get the newest complete frame.
class FrameStore {
public:
    FrameStore(std::size_t nReaders, std::size_t nReserveBytes);

    // Producer side (PutFrame, serialised by the caller's lock).
    RawFrame& back();
    void vPublish();

    // Reader side: the newest frame; empty before the first one.
    FrameRef take();
    std::uint64_t u64LatestSeq() const { return m_u64Latest.load(std::memory_order_acquire); }

    // Gives back the memory of the slots beyond the first three that nobody uses now (they are
    // only needed while many encoders work at once).
    void vTrim();

private:
    friend class FrameRef;
    void vRelease(std::size_t nSlot);

    struct Slot {
        RawFrame frame;
        int nRefs = 0;
    };
    static constexpr std::size_t kKeptSlots = 3;

    Mutex m_mtx;
    std::vector<Slot> m_grSlots;  // fixed size; nRefs guarded by m_mtx
    std::size_t m_nLatest TAVREL_GUARDED_BY(m_mtx) = SIZE_MAX;
    std::size_t m_nWriting TAVREL_GUARDED_BY(m_mtx) = SIZE_MAX;
    std::atomic<std::uint64_t> m_u64Latest{0};
};

}  // namespace tavrel::stream
