#include "frame_store.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "mutex_lock.h"

namespace tavrel::stream {

// One slot per reader, one for the latest frame and one to write: with 3 readers, 5 slots, so
// back() finds one even if all 3 hold older frames.
FrameStore::FrameStore(std::size_t nReaders, std::size_t nReserveBytes) : m_grSlots(nReaders + 2) {
    // The slots that steady streaming uses are sized up front: the first frames allocate
    // nothing either.
    for (std::size_t i = 0; i < std::min(kKeptSlots, m_grSlots.size()); ++i) {
        m_grSlots[i].frame.pixels.vEnsure(nReserveBytes);
    }
}

RawFrame& FrameStore::back() {
    MutexLock lk(m_mtx);
    // The lowest free slot: under light load only the first few are ever used.
    for (std::size_t i = 0; i < m_grSlots.size(); ++i) {
        if (i != m_nLatest && m_grSlots[i].nRefs == 0) {
            m_nWriting = i;
            return m_grSlots[i].frame;
        }
    }
    // Unreachable: each reader holds at most one slot.
    std::abort();
}

void FrameStore::vPublish() {
    std::uint64_t u64Seq = 0;
    {
        MutexLock lk(m_mtx);
        m_nLatest = std::exchange(m_nWriting, SIZE_MAX);
        u64Seq = m_grSlots[m_nLatest].frame.stamp.u64Seq;
    }
    // Stored after m_nLatest has moved, so the number is not announced before take() can return
    // its frame.
    m_u64Latest.store(u64Seq, std::memory_order_release);
}

FrameRef FrameStore::take() {
    MutexLock lk(m_mtx);
    if (m_nLatest == SIZE_MAX) return {};
    ++m_grSlots[m_nLatest].nRefs;
    return FrameRef(this, m_nLatest, &m_grSlots[m_nLatest].frame);
}

void FrameStore::vRelease(std::size_t nSlot) {
    MutexLock lk(m_mtx);
    --m_grSlots[nSlot].nRefs;
}

void FrameStore::vTrim() {
    // Declared outside the locked block, so the buffers are freed after the mutex is released.
    std::vector<PageBuffer> grGone;
    {
        MutexLock lk(m_mtx);
        for (std::size_t i = kKeptSlots; i < m_grSlots.size(); ++i) {
            Slot& s = m_grSlots[i];
            if (i != m_nLatest && i != m_nWriting && s.nRefs == 0 && s.frame.pixels.nSize() > 0) {
                grGone.push_back(std::move(s.frame.pixels));
            }
        }
    }
}

}  // namespace tavrel::stream
