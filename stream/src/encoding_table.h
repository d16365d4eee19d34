// The encoding table: the (quality, size) encodings that viewers lease, the quotas per address,
// and the viewers waiting for each one's next frame. The encoder threads take their work here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "encoding_key.h"
#include "encoding_lease.h"
#include "figures.h"
#include "frame_store.h"
#include "frame_waiter.h"
#include "jpeg.h"
#include "jpeg_pool.h"
#include "mutex.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

enum class LeaseRefusal { kNone, kTooManyEncodings, kTooManyForAddress };

// What an encoder thread does once an encoding is back in the table.
struct WorkDone {
    JpegRef old;          // the frame it replaced: released after the trim
    bool bReady = false;  // someone waits for the new one
    bool bTrim = false;   // the encoding went: memory may go back
};

class EncodingTable {
public:
    // The store and the pool outlive the table: the encodings' frames go back to the pool.
    EncodingTable(const Settings& settings, Counters& counters, FrameStore& store, JpegPool& pool);
    EncodingTable(const EncodingTable&) = delete;
    EncodingTable& operator=(const EncodingTable&) = delete;

    // Server thread.
    EncodingLease lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy);
    void vDeliver(EncodingKey key);
    nlohmann::json jEncodings() const;

    // The application's thread, after a frame was published: wakes the encoders that may have
    // work, if anyone waits at all.
    void vWakeForFrame();

    // Encoder thread nIndex: waits for an encoding that needs the newest frame, marks it busy
    // and takes that frame; nullptr once the table is closed.
    Encoding* pAwaitWork(unsigned nIndex, FrameRef& frame);
    // Gives the encoding back with its new frame (none if encoding failed).
    WorkDone doneWork(unsigned nIndex, Encoding& e, JpegRef jpeg);
    // Gives back the memory that the live encodings do not need.
    void vTrim();
    // Wakes every encoder thread for good.
    void vClose();

private:
    friend class EncodingLease;

    Encoding* pPick(unsigned nIndex) TAVREL_REQUIRES(m_mtx);
    bool bCanEncode(const Encoding& e, std::uint64_t u64Latest) const TAVREL_REQUIRES(m_mtx);
    void vRelease(EncodingLease& lease);
    JpegRef rTakeOrWait(EncodingLease& lease, std::uint64_t u64MinSeq,
                        std::shared_ptr<FrameWaiter> pWaiter);
    void vCancelWait(EncodingLease& lease);
    // Moves the waiters that bTaken selects out of e into grOut and takes them off the demand.
    template <class Pred>
    void vTakeWaiters(Encoding& e, Pred bTaken, std::vector<Waiter>& grOut) TAVREL_REQUIRES(m_mtx);
    void vErase(Encoding* p) TAVREL_REQUIRES(m_mtx);
    void vWake(bool bOthersToo);

    const Settings& m_settings;
    Counters& m_counters;
    FrameStore& m_store;
    JpegPool& m_pool;

    mutable Mutex m_mtx;
    std::condition_variable m_cvDefault;  // the first encoder thread waits here
    std::condition_variable m_cvWork;     // the others here
    std::map<EncodingKey, std::unique_ptr<Encoding>> m_grEncodings TAVREL_GUARDED_BY(m_mtx);
    // Non-default encodings leased by each address.
    std::map<std::string, std::size_t, std::less<>> m_grPerAddress TAVREL_GUARDED_BY(m_mtx);
    std::size_t m_nExtraEncodings TAVREL_GUARDED_BY(m_mtx) = 0;
    std::uint64_t m_u64Starts TAVREL_GUARDED_BY(m_mtx) = 0;
    std::uint64_t m_u64NextLease TAVREL_GUARDED_BY(m_mtx) = 0;
    bool m_bClosed TAVREL_GUARDED_BY(m_mtx) = false;
    // Waiters of the default encoding and of all others: who is worth waking for a frame.
    std::atomic<int> m_nDemandDefault{0};
    std::atomic<int> m_nDemandOther{0};
    std::atomic<int>& rDemand(const EncodingKey& key) {
        return key.bIsDefault() ? m_nDemandDefault : m_nDemandOther;
    }

    // Server thread only: waiters being woken, kept so that waking allocates nothing.
    std::vector<Waiter> m_grReady;
};

}  // namespace tavrel::stream
