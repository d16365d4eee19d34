// The encoder stage: the frames put by the application, the encodings viewers lease, and the
// pool of threads that encode the newest frame once for every encoding someone waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encoding_key.h"
#include "figures.h"
#include "frame_store.h"
#include "jpeg.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

// Called on the server thread with a frame that a waiter asked for.
class FrameWaiter {
public:
    virtual void vOnFrame(JpegRef jpeg) = 0;

protected:
    ~FrameWaiter() = default;
};

class EncoderStage;
struct Encoding;
struct Waiter;

// A viewer's claim on one encoding: while it is held the encoding exists and is encoded for its
// waiters; its destructor gives the claim back (and cancels a wait). Server thread only.
class EncodingLease {
public:
    EncodingLease() = default;
    ~EncodingLease() { vReset(); }
    EncodingLease(EncodingLease&& other) noexcept;
    EncodingLease& operator=(EncodingLease&& other) noexcept;
    EncodingLease(const EncodingLease&) = delete;
    EncodingLease& operator=(const EncodingLease&) = delete;

    explicit operator bool() const { return m_pEncoding != nullptr; }

    // The latest frame of the encoding if it is at least u64MinSeq; otherwise pWaiter is queued
    // and gets vOnFrame on the server thread once such a frame is encoded.
    JpegRef rTakeOrWait(std::uint64_t u64MinSeq, std::shared_ptr<FrameWaiter> pWaiter);
    void vCancelWait();
    void vReset();

private:
    friend class EncoderStage;

    EncoderStage* m_pStage = nullptr;  // outlives every lease: sessions go before the stage
    Encoding* m_pEncoding = nullptr;   // valid while the lease holds it
    std::string m_strAddress;
    std::uint64_t m_u64Id = 0;
};

enum class LeaseRefusal { kNone, kTooManyEncodings, kTooManyForAddress };

class EncoderStage {
public:
    EncoderStage(const Settings& settings, Counters& counters);
    ~EncoderStage();
    EncoderStage(const EncoderStage&) = delete;
    EncoderStage& operator=(const EncoderStage&) = delete;

    // Starts the encoder threads. fnReady(key) is called on an encoder thread when a frame that
    // someone waits for has been encoded; vDeliver(key) on the server thread then hands it out.
    void vStart(std::function<void(EncodingKey)> fnReady);
    // Joins the encoder threads; can be called twice.
    void vStop();

    // The application's thread.
    void vPutFrame(const cv::Mat& image);
    // Called on the application's thread after every frame put; set before the first one.
    void vSetFrameHook(std::function<void()> fnHook) { m_fnFrameHook = std::move(fnHook); }

    // Any thread: the newest frame (empty before the first), for a reader of its own, the H.264
    // output, which the store has a slot for.
    FrameRef takeLatest() { return m_store.take(); }

    // Server thread.
    EncodingLease lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy);
    void vDeliver(EncodingKey key);
    nlohmann::json jEncodings() const;

    // Any thread.
    std::uint64_t u64LatestSeq() const { return m_store.u64LatestSeq(); }
    int nLastWidth() const { return m_nLastWidth.load(std::memory_order_relaxed); }
    int nLastHeight() const { return m_nLastHeight.load(std::memory_order_relaxed); }
    // Steady-clock time of the newest frame (0 before any) and the mean interval between frames.
    std::int64_t i64LastPutNs() const { return m_i64LastPutNs.load(std::memory_order_relaxed); }
    std::int64_t i64IntervalNs() const { return m_i64IntervalNs.load(std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point tpCreated() const { return m_tpCreated; }
    unsigned nThreads() const { return m_nThreads; }
    std::size_t nJpegsAllocated() const { return m_pool.nAllocated(); }

private:
    friend class EncodingLease;

    void vEncoderLoop(unsigned nIndex);
    Encoding* pPick(unsigned nIndex) TAVREL_REQUIRES(m_mtx);
    bool bCanEncode(const Encoding& e, std::uint64_t u64Latest) const TAVREL_REQUIRES(m_mtx);
    JpegRef rEncode(JpegEncoder& encoder, const RawFrame& frame, Encoding& encoding);
    void vRelease(EncodingLease& lease);
    JpegRef rTakeOrWait(EncodingLease& lease, std::uint64_t u64MinSeq,
                        std::shared_ptr<FrameWaiter> pWaiter);
    void vCancelWait(EncodingLease& lease);
    void vErase(Encoding* p) TAVREL_REQUIRES(m_mtx);
    void vTrim();
    void vWake(bool bOthersToo);

    const Settings& m_settings;
    Counters& m_counters;
    const unsigned m_nThreads;
    const std::chrono::steady_clock::time_point m_tpCreated = std::chrono::steady_clock::now();

    // The application's side.
    Mutex m_mtxPut;  // serialises producers; the library never holds it
    FrameStore m_store;
    std::uint64_t m_u64NextSeq TAVREL_GUARDED_BY(m_mtxPut) = 0;
    std::atomic<int> m_nLastWidth{0};
    std::atomic<int> m_nLastHeight{0};
    std::atomic<std::int64_t> m_i64LastPutNs{0};
    std::atomic<std::int64_t> m_i64IntervalNs{0};

    // Shared by the encoder threads and the server thread.
    JpegPool m_pool;  // before the encodings: their frames go back to it
    mutable Mutex m_mtx;
    std::condition_variable m_cvDefault;  // the first encoder thread waits here
    std::condition_variable m_cvWork;     // the others here
    std::map<EncodingKey, std::unique_ptr<Encoding>> m_grEncodings TAVREL_GUARDED_BY(m_mtx);
    // Non-default encodings leased by each address.
    std::map<std::string, std::size_t, std::less<>> m_grPerAddress TAVREL_GUARDED_BY(m_mtx);
    std::size_t m_nExtraEncodings TAVREL_GUARDED_BY(m_mtx) = 0;
    std::uint64_t m_u64Starts TAVREL_GUARDED_BY(m_mtx) = 0;
    std::uint64_t m_u64NextLease TAVREL_GUARDED_BY(m_mtx) = 0;
    bool m_bStop TAVREL_GUARDED_BY(m_mtx) = false;
    // Waiters of the default encoding and of all others: who is worth waking for a frame.
    std::atomic<int> m_nDemandDefault{0};
    std::atomic<int> m_nDemandOther{0};
    std::atomic<int>& rDemand(const EncodingKey& key) {
        return key.bIsDefault() ? m_nDemandDefault : m_nDemandOther;
    }

    // Server thread only: waiters being woken, kept so that waking allocates nothing.
    std::vector<Waiter> m_grReady;

    std::function<void(EncodingKey)> m_fnReady;
    std::function<void()> m_fnFrameHook;
    std::vector<std::thread> m_grthEncoders;
};

}  // namespace tavrel::stream
