// The encoder stage: the pool of threads that encode the newest frame once for every encoding
// someone waits for, with the frame store they read and the table of encodings they serve.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encoding_key.h"
#include "encoding_table.h"
#include "figures.h"
#include "frame_store.h"
#include "jpeg.h"
#include "jpeg_encoder.h"
#include "jpeg_pool.h"
#include "mutex.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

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
    EncodingLease lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy) {
        return m_table.lease(key, address, eWhy);
    }
    void vDeliver(EncodingKey key) { m_table.vDeliver(key); }
    nlohmann::json jEncodings() const { return m_table.jEncodings(); }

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
    void vEncoderLoop(unsigned nIndex);
    JpegRef rEncode(JpegEncoder& encoder, const RawFrame& frame, Encoding& encoding);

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
    EncodingTable m_table;

    std::function<void(EncodingKey)> m_fnReady;
    std::function<void()> m_fnFrameHook;
    std::vector<std::thread> m_grthEncoders;
};

}  // namespace tavrel::stream
