// How the stream server treats its viewers, through its public interface and
// real loopback sockets, frames put at 60 fps like the camera's:
//   1. the default viewer's frame rate beside k heavy viewers (k = 0, 1, 4, 8),
//      each asking for its own full-size, quality-100 encoding; as a ratio of
//      the put rate;
//   2. a slow viewer's frame age (receive time - X-Timestamp) at 60, 200 and
//      1000 KB/s, against an unthrottled viewer in the same run.
//
//   stream_viewers_bench [--seconds S]     (default 8 per case)
#include <arpa/inet.h>
#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tavrel/stream.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1280, kH = 800;

// Seconds on the system clock, because the result is subtracted from the X-Timestamp sent with a
// frame. The steady Clock has an arbitrary starting point and serves only for pacing and rate
// limits.
double dWallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double dPercentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Puts a moving, camera-like picture at 60 fps until stopped.
class Feeder {
public:
    Feeder() : m_source(frc::CameraServer::PutVideo("Vision", kW, kH)) {
        m_th = std::thread([this] { vRun(); });
    }
    // The loop tests the flag once per frame, so the join normally waits for about one frame
    // period. The thread must have ended before m_source and the counters it uses are destroyed.
    ~Feeder() {
        m_bStop = true;
        m_th.join();
    }
    int nPort() const { return tavrel::stream::nServerPort(m_source); }
    uint64_t u64Put() const { return m_u64Put.load(); }

private:
    void vRun() {
        cv::Mat frame(kH, kW, CV_8UC1);
        cv::RNG rng(7);
        auto tp = Clock::now();
        // Pixel = (x + y + 4n) / 6 plus noise from 0 to 15, cut to 8 bits. In frame 0, x = 100 and
        // y = 20 give 20 to 35; the far corner, 2078 / 6 = 346, wraps round to 90 before noise.
        // The term 4n moves the gradient from frame to frame, and the fixed seed repeats the same
        // noise in every run.
        for (uint64_t n = 0; !m_bStop; ++n) {
            for (int y = 0; y < kH; ++y) {
                uint8_t* row = frame.ptr<uint8_t>(y);
                for (int x = 0; x < kW; ++x)
                    row[x] = static_cast<uint8_t>((x + y + static_cast<int>(n) * 4) / 6 +
                                                  (rng.next() & 15));
            }
            m_source.PutFrame(frame);
            ++m_u64Put;
            // The deadline advances by a fixed step instead of restarting from now, so a slow
            // frame is followed by shorter sleeps until the average is back at 60 fps.
            tp += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(tp);
        }
    }

    cs::CvSource m_source;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_u64Put{0};
    std::thread m_th;
};

// One MJPEG viewer on its own thread, reading at most `nBytesPerSec` (0: as
// fast as it can) through a small receive buffer, so the kernel does not read
// ahead for it. Keeps each part's age on arrival.
class Viewer {
public:
    Viewer(int nPort, std::string strQuery, size_t nBytesPerSec)
        : m_strQuery(std::move(strQuery)), m_nRate(nBytesPerSec) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer has to be limited before connect, since the TCP window is negotiated
        // from it. Unthrottled viewers keep the system's default.
        if (m_nRate > 0) {
            int nBuf = 16384;
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof nBuf);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(nPort));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            const std::string strReq =
                "GET /stream.mjpg" + m_strQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            m_bOk = send(m_fd, strReq.data(), strReq.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(strReq.size());
        }
        // Started even when connecting or sending failed: vRun then returns at once because m_bOk
        // is false, and the join in the destructor stays valid. m_bOk is written only before this
        // point, so it needs no atomic.
        m_th = std::thread([this] { vRun(); });
    }
    ~Viewer() {
        m_bStop = true;
        m_th.join();
        close(m_fd);
    }
    void vStartCounting() { m_bCounting = true; }
    uint64_t u64Parts() const { return m_u64Parts.load(); }
    bool bAlive() const { return m_bOk && !m_bClosed.load(); }
    // Joining first makes m_grAges readable without a lock. The empty thread put in its place
    // gives the destructor something to join, as joining a thread twice throws. Reading ends here
    // for good, so take the part count and bAlive beforehand.
    std::vector<double> grAgesMs() {
        m_bStop = true;
        m_th.join();
        m_th = std::thread([] {});
        return m_grAges;
    }

private:
    void vRun() {
        std::vector<char> buf(8192);
        std::string strHead;
        size_t nBodyLeft = 0;
        double dStamp = 0;
        const auto tp0 = Clock::now();
        uint64_t u64Read = 0;
        while (!m_bStop && m_bOk) {
            size_t nWant = buf.size();
            if (m_nRate > 0) {
                // The budget is counted from the start of the connection: at 60,000 bytes per
                // second, 30,000 bytes are allowed after half a second. A viewer held up for a
                // while may therefore catch up later.
                const double dAllowed =
                    std::chrono::duration<double>(Clock::now() - tp0).count() * m_nRate;
                if (static_cast<double>(u64Read) >= dAllowed) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                // The + 1 keeps the request above zero. With 30,000.4 bytes allowed and 30,000
                // read, the cast alone gives 0, and a recv of 0 bytes returns 0, which the code
                // below takes for a closed connection.
                nWant = std::min(nWant, static_cast<size_t>(dAllowed - u64Read) + 1);
            }
            pollfd p{m_fd, POLLIN, 0};
            // The 100 ms limit lets the loop look at m_bStop even when the server sends nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(m_fd, buf.data(), nWant, 0);
            if (n <= 0) {
                m_bClosed = true;
                return;
            }
            u64Read += static_cast<uint64_t>(n);
            // Splits the stream into heads and bodies. nBodyLeft and strHead outlive each recv, so
            // a head or picture cut anywhere by the network is continued with the next block. Body
            // bytes are only counted, not kept.
            for (ssize_t off = 0; off < n;) {
                if (nBodyLeft > 0) {
                    const size_t take = std::min(nBodyLeft, static_cast<size_t>(n - off));
                    off += static_cast<ssize_t>(take);
                    nBodyLeft -= take;
                    // A part counts when its last body byte arrives, so its age includes the whole
                    // transfer. One that began before counting was switched on still counts if it
                    // ends afterwards.
                    if (nBodyLeft == 0 && m_bCounting) {
                        ++m_u64Parts;
                        if (dStamp > 0) m_grAges.push_back((dWallNow() - dStamp) * 1e3);
                    }
                    continue;
                }
                strHead.push_back(buf[static_cast<size_t>(off++)]);
                if (strHead.size() >= 4 &&
                    strHead.compare(strHead.size() - 4, 4, "\r\n\r\n") == 0) {
                    const size_t nLen = strHead.find("Content-Length: ");
                    const size_t nTs = strHead.find("X-Timestamp: ");
                    // A head without a length leaves nBodyLeft at 0, and the next byte starts
                    // another head. The offsets 16 and 13 are the lengths of the two header names
                    // with colon and space. A missing timestamp gives 0, and that part is counted
                    // without an age.
                    if (nLen != std::string::npos) {
                        nBodyLeft = std::strtoul(strHead.c_str() + nLen + 16, nullptr, 10);
                        dStamp = nTs == std::string::npos
                                     ? 0
                                     : std::strtod(strHead.c_str() + nTs + 13, nullptr);
                    }
                    strHead.clear();
                }
            }
        }
    }

    std::string m_strQuery;
    size_t m_nRate;
    int m_fd = -1;
    bool m_bOk = false;
    std::atomic<bool> m_bStop{false}, m_bCounting{false}, m_bClosed{false};
    std::atomic<uint64_t> m_u64Parts{0};
    std::vector<double> m_grAges;  // viewer thread only, until it is joined
    std::thread m_th;
};

void vHeavyViewers(double dSeconds) {
    std::printf(
        "\n1. The default viewer beside heavy viewers (each: its own full-size quality-100 "
        "encoding)\n");
    for (int k : {0, 1, 4, 8}) {
        // Declared before the viewers, so it is destroyed after them and keeps feeding until the
        // last one has stopped.
        Feeder feeder;
        std::vector<std::unique_ptr<Viewer>> grHeavy;
        // The value falls by one per viewer, from 100 down to 93 for k = 8, so no two heavy
        // viewers send the same query.
        for (int i = 0; i < k; ++i)
            grHeavy.push_back(std::make_unique<Viewer>(
                feeder.nPort(), "?compression=" + std::to_string(100 - i), 0));
        Viewer def(feeder.nPort(), "", 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t u64Put0 = feeder.u64Put();
        def.vStartCounting();
        for (auto& v : grHeavy) v->vStartCounting();
        std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
        // Frames put during the same interval are the yardstick: 480 put and 240 received in 8 s
        // print as 30.0 fps and 0.50 of the put rate.
        const double dPut = static_cast<double>(feeder.u64Put() - u64Put0);
        double dHeavy = 0;
        for (auto& v : grHeavy) dHeavy += static_cast<double>(v->u64Parts());
        std::printf(
            "   k=%d: default viewer %.1f fps = %.2f of the put rate (%.1f fps); heavy viewers "
            "%.1f fps each\n",
            k, def.u64Parts() / dSeconds, def.u64Parts() / dPut, dPut / dSeconds,
            k ? dHeavy / k / dSeconds : 0.0);
    }
}

void vSlowViewers(double dSeconds) {
    std::printf(
        "\n2. Frame age of a slow viewer (receive time - X-Timestamp), against an unthrottled "
        "one\n");
    // Rate 0 comes first and means no limit; it is the baseline for the three throttled cases.
    // Each case has its own Feeder.
    for (size_t nRate : {size_t{0}, size_t{60000}, size_t{200000}, size_t{1000000}}) {
        Feeder feeder;
        Viewer v(feeder.nPort(), "", nRate);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        v.vStartCounting();
        std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
        // Connection state and part count are read right after the timed interval, before grAgesMs
        // stops the viewer and waits for its thread, so that wait does not add to the frame rate.
        const bool bAlive = v.bAlive();
        const uint64_t u64Parts = v.u64Parts();
        const std::vector<double> grAges = v.grAgesMs();
        std::printf("   %-12s %5.1f fps  age p50 %8.1f ms  p99 %8.1f ms  %s\n",
                    nRate ? (std::to_string(nRate / 1000) + " KB/s").c_str() : "unthrottled",
                    u64Parts / dSeconds, dPercentile(grAges, 0.5), dPercentile(grAges, 0.99),
                    bAlive ? "connected" : "CLOSED by the server");
    }
}

}  // namespace

int main(int argc, char** argv) {
    double dSeconds = 8;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) dSeconds = std::atof(argv[2]);
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before the first Feeder, whose constructor calls PutVideo. Viewers get the actual
    // port from Feeder::nPort.
    setenv(tavrel::stream::kPortVariable, "0", 1);
    std::printf("stream_viewers_bench: 1280x800 greyscale at 60 fps, %u hardware threads\n",
                std::thread::hardware_concurrency());
    vHeavyViewers(dSeconds);
    vSlowViewers(dSeconds);
    return 0;
}
