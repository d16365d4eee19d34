// Viewers that cost the server: slow readers, costly encodings, many of them at once.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "stream_fixture.h"

namespace {

using namespace streamtest;

// Like a camera's: smooth light and edges, sensor noise, an object that moves with k.
cv::Mat matScene(int nWidth, int nHeight, int k, int nNoise = 6) {
    cv::Mat m = matFrame(nWidth, nHeight, k);
    cv::Mat noise(nHeight, nWidth, CV_16SC1);
    cv::RNG rng(static_cast<std::uint64_t>(k) + 7);
    rng.fill(noise, cv::RNG::NORMAL, 0, nNoise);
    cv::Mat m16;
    m.convertTo(m16, CV_16SC1);
    m16 += noise;
    m16.convertTo(m, CV_8UC1);
    return m;
}

// A stream viewer that reads no faster than nBytesPerSecond, as a slow link would, and tells
// each part as its last byte arrives.
class PacedViewer {
public:
    PacedViewer(int nPort, const std::string& target, std::size_t nBytesPerSecond)
        : m_conn(nPort), m_nRate(nBytesPerSecond) {
        m_conn.bSend("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // Reads for the given time; onPart(timestamp, sequence, bytes) for every complete part.
    // False if the server closed the connection or sent something that is not a stream.
    template <class F>
    bool bRead(Clock::duration d, F&& onPart) {
        const auto tpEnd = Clock::now() + d;
        auto tpTick = Clock::now();
        double dAllowance = 0;
        std::vector<char> buf(1 << 16);
        while (Clock::now() < tpEnd) {
            tpTick += 10ms;
            std::this_thread::sleep_until(tpTick);
            dAllowance = std::min(dAllowance + static_cast<double>(m_nRate) / 100.0,
                                  static_cast<double>(m_nRate) / 10.0);
            while (dAllowance >= 1.0) {
                const std::size_t nWant =
                    std::min(buf.size(), static_cast<std::size_t>(dAllowance));
                const ssize_t n = ::recv(m_conn.fd(), buf.data(), nWant, MSG_DONTWAIT);
                if (n == 0) return false;
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    return false;
                }
                dAllowance -= static_cast<double>(n);
                m_strIn.append(buf.data(), static_cast<std::size_t>(n));
                if (!bParse(onPart)) return false;
            }
        }
        return true;
    }

    int nStatus() const { return m_nStatus; }

private:
    template <class F>
    bool bParse(F& onPart) {
        for (;;) {
            const std::size_t nEnd = m_strIn.find("\r\n\r\n");
            if (nEnd == std::string::npos) return true;
            const std::string head = m_strIn.substr(0, nEnd + 4);
            if (m_nStatus == 0) {
                if (head.rfind("HTTP/1.1 ", 0) != 0) return false;
                m_nStatus = std::atoi(head.c_str() + 9);
                m_strIn.erase(0, nEnd + 4);
                if (m_nStatus != 200) return false;
                continue;
            }
            const auto field = [&](const char* pszName) {
                const std::size_t n = head.find(pszName);
                return n == std::string::npos
                           ? std::string()
                           : head.substr(n + std::strlen(pszName),
                                         head.find("\r\n", n) - n - std::strlen(pszName));
            };
            const std::size_t nLen = std::stoul(field("Content-Length: "));
            if (m_strIn.size() < nEnd + 4 + nLen + 2) return true;
            onPart(std::stod(field("X-Timestamp: ")), std::stoull(field("X-Frame-Sequence: ")),
                   nLen);
            m_strIn.erase(0, nEnd + 4 + nLen + 2);
        }
    }

    Conn m_conn;
    std::size_t m_nRate;
    std::string m_strIn;
    int m_nStatus = 0;
};

// Reads and throws away whatever a viewer sends, on a thread of its own.
class Drainer {
public:
    Drainer(int nPort, const std::string& target, const char* pszFrom = nullptr)
        : m_conn(nPort, 0, "127.0.0.1", pszFrom) {
        m_conn.bSend("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        m_th = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (!m_bDone) {
                pollfd p{m_conn.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(m_conn.fd(), buf.data(), buf.size(), 0);
                if (n <= 0) break;
                if (m_nStatus == 0 && n > 12) m_nStatus = std::atoi(buf.data() + 9);
                m_nBytes += static_cast<std::size_t>(n);
            }
        });
    }
    ~Drainer() {
        m_bDone = true;
        m_th.join();
    }
    int nStatus() const { return m_nStatus; }
    std::size_t nBytes() const { return m_nBytes; }

private:
    Conn m_conn;
    std::atomic<bool> m_bDone{false};
    std::atomic<int> m_nStatus{0};
    std::atomic<std::size_t> m_nBytes{0};
    std::thread m_th;
};

std::size_t nResidentBytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t nPages = 0, nResident = 0;
    in >> nPages >> nResident;
    return nResident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t nThreads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// A viewer that reads slower than frames come gets the newest frame each time it is ready for
// one, not a queue of old ones. What cannot pass by luck, in medians and counted in frames (no
// clock): its lag, the frames put after the one it receives, does not grow from the first third
// of its parts to the last (a queue grows it with the run), it stays within what the socket
// buffers and a few parts hold (a queue reaches many seconds' worth), and the server keeps the
// viewer connected. The ages in seconds are figures of bench/stream/stream_viewers_bench.cpp (2.).
TEST_F(Stream, SlowViewerGetsCurrentFramesAndStaysWhileItReads) {
    // A minute at 200 KB/s: long enough that a queue in the kernel would show as growing lag.
    const double dSeconds = std::getenv("STREAM_SLOW_SECONDS") != nullptr
                                ? std::atof(std::getenv("STREAM_SLOW_SECONDS"))
                                : 60.0;
    constexpr std::size_t kRate = 200 * 1024;
    auto s = source(640, 400);
    const int nPort = tavrel::stream::nServerPort(s);
    std::vector<cv::Mat> grFrames;
    for (int k = 0; k < 8; ++k) grFrames.push_back(matScene(640, 400, k));
    Putter putter(s, grFrames, 16667us);
    PacedViewer viewer(nPort, "/stream.mjpg", kRate);
    std::vector<std::int64_t> grLags;  // frames put after each part's own, as it arrives
    std::uint64_t u64Last = 0;
    bool bOrdered = true;
    const bool bOpen = viewer.bRead(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds)),
        [&](double, std::uint64_t u64Seq, std::size_t) {
            // The n-th frame put has sequence n.
            grLags.push_back(static_cast<std::int64_t>(putter.nPut()) -
                             static_cast<std::int64_t>(u64Seq));
            bOrdered = bOrdered && u64Seq > u64Last;
            u64Last = u64Seq;
        });
    const int nPut = putter.nStop();
    EXPECT_TRUE(bOpen) << "closed while it read, status " << viewer.nStatus();
    ASSERT_GE(grLags.size(), 3u);
    EXPECT_TRUE(bOrdered);
    // It gets fewer frames than are put, not none.
    EXPECT_LT(grLags.size(), static_cast<std::size_t>(nPut));
    // The frames put while one part goes out at the viewer's rate.
    const double dPerPart = static_cast<double>(nPut) / static_cast<double>(grLags.size());
    double grMedians[3] = {};
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::int64_t> gr(grLags.begin() + grLags.size() * k / 3,
                                     grLags.begin() + grLags.size() * (k + 1) / 3);
        std::sort(gr.begin(), gr.end());
        const double dMedian = static_cast<double>(gr[gr.size() / 2]);
        std::printf(
            "slow viewer, third %zu: %zu frames, lag p50 %.0f frames, worst %lld (%.1f frames "
            "put a part)\n",
            k + 1, gr.size(), dMedian, static_cast<long long>(gr.back()), dPerPart);
        EXPECT_LE(dMedian, 10 * dPerPart) << "third " << k + 1;
        grMedians[k] = dMedian;
    }
    EXPECT_LE(grMedians[2] - grMedians[0], 2 * dPerPart);
}

TEST_F(Stream, StallClosesOnlyAViewerThatReadsNothing) {
    ::setenv("TAVREL_STREAM_STALL_MS", "400", 1);
    auto s = source(320, 200);
    const int nPort = tavrel::stream::nServerPort(s);
    // Frames that take several stall timeouts each to read at 20 KB/s.
    std::vector<cv::Mat> grFrames;
    for (int k = 0; k < 4; ++k) grFrames.push_back(matNoise(320, 200, k));
    StreamViewer idle(nPort, "/stream.mjpg?compression=90", 4096);
    ASSERT_TRUE(idle.bOpen());
    Putter putter(s, grFrames, 33333us);
    PacedViewer slow(nPort, "/stream.mjpg?compression=90", 20 * 1024);
    int nParts = 0;
    EXPECT_TRUE(slow.bRead(6s, [&](double, std::uint64_t, std::size_t) { ++nParts; }))
        << "a viewer that keeps reading is not stalled, however slowly it reads";
    EXPECT_GE(nParts, 1);
    EXPECT_TRUE(idle.conn().bReadToEof()) << "a viewer that reads nothing is";
}

TEST_F(Stream, DefaultViewerKeepsThePutRateBesideCostlyViewers) {
    constexpr int kW = 1280, kH = 800;
    auto s = source(kW, kH);
    const int nPort = tavrel::stream::nServerPort(s);
    // Larger than the frame: refused, so it costs nothing.
    for (int i = 0; i < 8; ++i) {
        auto r = optGet(nPort, "/stream.mjpg?resolution=4096x4096&compression=100");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->nStatus, 400);
    }
    // Eight costly encodings that are served: the best qualities of noisy full frames, from two
    // addresses (each may hold four).
    std::vector<std::unique_ptr<Drainer>> grCostly;
    for (int i = 0; i < 8; ++i) {
        grCostly.push_back(
            std::make_unique<Drainer>(nPort, "/stream.mjpg?compression=" + std::to_string(93 + i),
                                      i < 4 ? "127.0.0.1" : "127.0.0.2"));
    }
    StreamViewer viewer(nPort, "/stream.mjpg");
    ASSERT_TRUE(viewer.bOpen());
    ASSERT_TRUE(bStatsUntil(nPort, [](const auto& j) { return nStreamViewers(j) == 9; }));

    std::vector<cv::Mat> grFrames;
    for (int k = 0; k < 6; ++k) grFrames.push_back(matScene(kW, kH, k, 25));
    std::atomic<std::uint64_t> u64Last{0};
    std::atomic<int> nParts{0};
    std::atomic<bool> bDone{false};
    std::thread reader([&] {
        while (!bDone) {
            if (auto part = viewer.optNext(100ms)) {
                ++nParts;
                u64Last = part->u64Seq;
            }
        }
    });
    Putter putter(s, grFrames, 16667us);
    std::this_thread::sleep_for(3s);
    const int nPut = putter.nStop();
    // What was under way arrives; then the count is complete.
    const auto tpEnd = Clock::now() + kTimeout;
    while (u64Last < static_cast<std::uint64_t>(nPut) && Clock::now() < tpEnd) {
        std::this_thread::sleep_for(10ms);
    }
    bDone = true;
    reader.join();
    for (const auto& p : grCostly) EXPECT_EQ(p->nStatus(), 200);
    // How much of the put rate the default viewer keeps depends on free CPU: that share is a
    // figure of the viewers bench. Here only starvation fails: its encoding has a thread of its
    // own, so beside any number of costly viewers it keeps getting frames.
    const auto j = jStats(nPort);
    EXPECT_GE(nParts, nPut / 10) << nPut << " frames put; encodings " << j["encodings"].dump();
    std::printf("default viewer: %d of %d frames beside 8 costly viewers\n", nParts.load(), nPut);
}

TEST_F(Stream, MemoryAndThreadsComeBackAfterHeavyViewersLeave) {
    constexpr int kW = 1280, kH = 800;
    auto s = source(kW, kH);
    const int nPort = tavrel::stream::nServerPort(s);
    std::vector<cv::Mat> grFrames;
    for (int k = 0; k < 4; ++k) grFrames.push_back(matNoise(kW, kH, k));
    Putter putter(s, grFrames, 16667us);
    Drainer viewer(nPort, "/stream.mjpg");
    ASSERT_TRUE(bStatsUntil(nPort, [](const auto& j) { return j["frames_sent"] > 30; }));
    const std::size_t nRss = nResidentBytes();
    const std::size_t nThreadsBefore = nThreads();
    {
        // The largest frames there are, some of them scaled (the scaler's own threads would
        // show here).
        std::vector<std::unique_ptr<Drainer>> grHeavy;
        for (int i = 0; i < 8; ++i) {
            const std::string size =
                i % 2 == 0 ? ""
                           : "&resolution=" + std::to_string(kW - i) + "x" + std::to_string(kH - i);
            grHeavy.push_back(std::make_unique<Drainer>(
                nPort, "/stream.mjpg?compression=" + std::to_string(100 - i) + size,
                i < 4 ? "127.0.0.1" : "127.0.0.2"));
        }
        ASSERT_TRUE(bStatsUntil(nPort, [](const auto& j) { return j["encodings"].size() == 9; }));
        std::this_thread::sleep_for(2s);
        for (const auto& p : grHeavy) {
            EXPECT_EQ(p->nStatus(), 200);
            EXPECT_GT(p->nBytes(), 1000000u);
        }
    }
    ASSERT_TRUE(bStatsUntil(nPort, [](const auto& j) { return j["encodings"].size() == 1; }));
    std::this_thread::sleep_for(500ms);
    const std::size_t nRssAfter = nResidentBytes();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory and quarantine keep what the program gave back.
    constexpr bool bRssMeansSomething = false;
#else
    constexpr bool bRssMeansSomething = true;
#endif
    if (bRssMeansSomething) {
        EXPECT_LE(nRssAfter, nRss + (10u << 20))
            << "resident " << (nRss >> 20) << " MB before, " << (nRssAfter >> 20) << " MB after";
    }
    EXPECT_EQ(nThreads(), nThreadsBefore);
    EXPECT_GT(viewer.nBytes(), 0u);
    std::printf("resident %.1f MB before heavy viewers, %.1f MB after\n",
                static_cast<double>(nRss) / 1048576.0, static_cast<double>(nRssAfter) / 1048576.0);
}

}  // namespace
