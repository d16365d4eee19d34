// One published video source: the frames put by the application, the encoder thread, and the
// HTTP server thread that serves the viewers.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_store.h"
#include "jpeg.h"

namespace tavrel::stream {

class Session;

struct Options {
    std::string strName;
    int nWidth = 0;
    int nHeight = 0;
    // The first live source takes this port, the next one the port after; 0: every source
    // gets a free port from the kernel.
    int nBasePort = 1181;
    // A request must arrive whole within this time (slow-drip clients are closed).
    std::chrono::milliseconds msRequestTimeout{5000};
    // A viewer that accepts no part of a frame for this long is closed.
    std::chrono::milliseconds msStallTimeout{10000};
    std::size_t nMaxConnections = 256;
    std::size_t nMaxEncodings = 16;  // distinct (quality, size) pairs served at once
};

// Base port and timeouts from the environment (TAVREL_STREAM_PORT, TAVREL_STREAM_TIMEOUT_MS,
// TAVREL_STREAM_STALL_MS); invalid values are reported on stderr and ignored.
Options optionsFromEnvironment(std::string strName, int nWidth, int nHeight);

// What a viewer asks for; width and height 0 mean the frame's own size.
struct EncodingKey {
    int nQuality = 80;
    int nWidth = 0;
    int nHeight = 0;
    auto operator<=>(const EncodingKey&) const = default;
};

// A viewer ready for a frame newer than u64MinSeq - 1.
struct Waiter {
    std::shared_ptr<Session> pSession;
    std::uint64_t u64MinSeq = 0;
};

// One (quality, size) with the viewers that want it. Encoded at most once per frame.
struct Encoding {
    explicit Encoding(EncodingKey k) : key(k) {}
    const EncodingKey key;
    // Guarded by Source::m_mtx.
    int nAttached = 0;
    std::vector<Waiter> grWaiting;
    JpegRef latest;
    std::uint64_t u64Encoded = 0;
    // Encoder thread only.
    cv::Mat matScaled;
};

class Source {
public:
    explicit Source(Options opts);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void vPutFrame(const cv::Mat& image);

    int nPort() const { return m_nPort; }
    const Options& options() const { return m_opts; }

    // Session side; called on the server thread only.
    // The encoding for key, created on first use; nullptr when too many are in use.
    Encoding* pAttach(EncodingKey key);
    void vDetach(Encoding* pEncoding);
    // The latest frame of the encoding if it is at least u64MinSeq; otherwise the session is
    // queued, the encoder is told, and Session::vOnFrame follows.
    JpegRef rTakeOrWait(Encoding* pEncoding, std::uint64_t u64MinSeq,
                        const std::shared_ptr<Session>& pSession);
    void vCancelWait(Encoding* pEncoding, const Session* pSession);
    std::uint64_t u64LatestSeq() const { return m_u64SeqPut.load(std::memory_order_acquire); }
    void vCountSent() { ++m_u64Sent; }
    void vRegister(std::uint64_t u64Id, const std::shared_ptr<Session>& pSession);
    void vUnregister(std::uint64_t u64Id);
    nlohmann::json jStats() const;
    boost::asio::io_context& io() { return m_io; }

private:
    void vEncoderLoop();
    void vEncode(JpegEncoder& encoder, const RawFrame& frame, Encoding& encoding);
    void vWake(EncodingKey key);
    void vEvent();
    void vAccept();
    void vSample();
    void vShutdownIo();
    void vRunIo();

    const Options m_opts;

    // The caller's side.
    std::mutex m_mtxPut;  // serialises producers; the library never holds it
    FrameStore m_store;
    std::uint64_t m_u64NextSeq = 0;  // under m_mtxPut
    std::atomic<std::uint64_t> m_u64SeqPut{0};
    std::atomic<std::uint64_t> m_u64Put{0};
    std::atomic<std::uint64_t> m_u64Rejected{0};
    std::atomic<int> m_nLastWidth{0};
    std::atomic<int> m_nLastHeight{0};

    // Wakes the encoder: frames put while someone waits, new demand, stop.
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;
    std::uint64_t m_u64Events = 0;  // under m_mtxWake
    bool m_bStop = false;           // under m_mtxWake

    // Shared by the encoder and the server thread.
    mutable std::mutex m_mtx;
    JpegPool m_pool;  // before the encodings: their frames go back to it
    std::map<EncodingKey, std::unique_ptr<Encoding>> m_grEncodings;  // under m_mtx
    std::atomic<int> m_nDemand{0};  // waiting viewers, all encodings
    std::atomic<std::uint64_t> m_u64Encoded{0};

    // Server thread only.
    std::uint64_t m_u64Sent = 0;
    std::map<std::uint64_t, std::weak_ptr<Session>> m_grSessions;
    std::vector<Waiter> m_grWakeScratch;
    std::uint64_t m_u64NextSessionId = 0;
    std::uint64_t m_u64Refused = 0;
    bool m_bStopping = false;
    std::chrono::steady_clock::time_point m_tpSample;
    std::uint64_t m_u64PutSample = 0;
    std::uint64_t m_u64SentSample = 0;
    double m_dFpsIn = 0.0;
    double m_dFpsOut = 0.0;

    // Declared after everything a session touches: sessions still pending when the context is
    // destroyed release themselves into the members above.
    boost::asio::io_context m_io{1};
    std::optional<boost::asio::ip::tcp::acceptor> m_acceptor;
    boost::asio::steady_timer m_timerSample{m_io};
    boost::asio::steady_timer m_timerAccept{m_io};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{
        m_io.get_executor()};
    int m_nPort = -1;
    int m_nSlot = -1;  // index among live sources, for the port

    std::thread m_thEncoder;
    std::thread m_thIo;
};

}  // namespace tavrel::stream
