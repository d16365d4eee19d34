// N viewers of one MJPEG streamer on loopback, for the side-by-side with
// other streamers. Counts the parts every viewer receives, reads the capture
// time stamped into the frames (stamp.h) of the first viewer's parts for the
// capture -> viewer latency, and charges the streamer's CPU (all of its
// threads, from /proc) over the same window to the parts delivered.
//
//   peer_viewers --port P [--path /stream.mjpg | --raw] --viewers N
//                --seconds S [--warmup W] --pid PID [--counter FILE]
// Prints one line: viewers=N parts=.. fps_per_viewer=.. cpu_ms=.. cpu_us_per_part=..
//                  latency_p50_ms=.. latency_p99_ms=.. stamped=.. captured=..
//                  capture_fps=.. min_viewer_fps=.. round=ok|dropped:WHY
// FILE is the stamp preload's count of frames dequeued (TAVREL_STAMP_COUNTER):
// a round is ok only with frames captured and counted over the window, every
// viewer given every one of them (give or take a frame at each edge of the
// window), and every part it kept stamped.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include <fstream>
#include <string>
#include <vector>

#include "stamp.h"

namespace {

uint64_t u64NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// CPU time of every thread of `pid`, in nanoseconds.
double dCpuNs(int pid) {
    double d = 0;
    const std::string strDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(strDir.c_str());
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(strDir + "/" + e->d_name + "/schedstat");
        double dNs = 0;
        if (in >> dNs) d += dNs;
    }
    closedir(dir);
    return d;
}

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jb;
};

// Decodes only the rows that hold the stamp.
bool bStampOf(const std::string& strJpeg, uint64_t* pu64Us) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) {
        longjmp(reinterpret_cast<JpegError*>(c->err)->jb, 1);
    };
    err.mgr.output_message = [](j_common_ptr) {};
    std::vector<uint8_t> grRows;
    if (setjmp(err.jb)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(strJpeg.data()), strJpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    const int nWidth = static_cast<int>(cinfo.output_width);
    const int nRows = std::min<int>(tavrel::bench::kStampRowsToDecode, cinfo.output_height);
    grRows.resize(static_cast<size_t>(nWidth) * tavrel::bench::kStampRowsToDecode);
    while (static_cast<int>(cinfo.output_scanline) < nRows) {
        JSAMPROW row = grRows.data() + static_cast<size_t>(cinfo.output_scanline) * nWidth;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (nRows < tavrel::bench::kStampRowsToDecode) return false;
    return tavrel::bench::bReadStamp(grRows.data(), static_cast<size_t>(nWidth), nWidth, pu64Us);
}

struct Viewer {
    int fd = -1;
    std::string strHead;   // header block being read
    size_t nBodyLeft = 0;  // bytes of the current part still to come
    bool bInBody = false;
    bool bKeep = false;  // the first viewer keeps its parts for the stamp
    std::string strBody;
    uint64_t u64Parts = 0;  // within the window
};

// The stamp preload's count of frames dequeued; -1 without one.
long long llCaptured(const std::string& strCounter) {
    if (strCounter.empty()) return -1;
    std::ifstream in(strCounter, std::ios::binary);
    uint64_t u64 = 0;
    if (!in.read(reinterpret_cast<char*>(&u64), sizeof u64)) return -1;
    return static_cast<long long>(u64);
}

size_t nContentLength(const std::string& strHead, bool* pbFound) {
    std::string lower(strHead);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const size_t pos = lower.find("content-length:");
    *pbFound = pos != std::string::npos;
    return *pbFound ? std::strtoul(lower.c_str() + pos + 15, nullptr, 10) : 0;
}

int nConnect(int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(nPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double dPercentile(std::vector<double> gr, double dQ) {
    if (gr.empty()) return -1;
    std::sort(gr.begin(), gr.end());
    return gr[std::min(gr.size() - 1, static_cast<size_t>(dQ * static_cast<double>(gr.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int nPort = 0, nViewers = 1, nPid = 0;
    double dSeconds = 5, dWarmup = 1.5;
    std::string strPath = "/stream.mjpg", strCounter;
    bool bRaw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            nPort = std::atoi(next());
        else if (a == "--path")
            strPath = next();
        else if (a == "--raw")
            bRaw = true;
        else if (a == "--viewers")
            nViewers = std::atoi(next());
        else if (a == "--seconds")
            dSeconds = std::atof(next());
        else if (a == "--warmup")
            dWarmup = std::atof(next());
        else if (a == "--pid")
            nPid = std::atoi(next());
        else if (a == "--counter")
            strCounter = next();
        else {
            std::fprintf(stderr, "peer_viewers: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::vector<Viewer> grViewers(static_cast<size_t>(nViewers));
    for (size_t i = 0; i < grViewers.size(); ++i) {
        Viewer& v = grViewers[i];
        v.bKeep = i == 0;
        v.fd = nConnect(nPort);
        if (v.fd < 0) {
            std::fprintf(stderr, "peer_viewers: cannot connect to port %d\n", nPort);
            return 1;
        }
        if (!bRaw) {
            const std::string strReq = "GET " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (send(v.fd, strReq.data(), strReq.size(), MSG_NOSIGNAL) < 0) return 1;
        }
    }

    const uint64_t u64Start = u64NowUs();
    const uint64_t u64From = u64Start + static_cast<uint64_t>(dWarmup * 1e6);
    const uint64_t u64To = u64From + static_cast<uint64_t>(dSeconds * 1e6);
    bool bCounting = false;
    double dCpu0 = 0;
    long long llCaptured0 = -1;
    uint64_t u64Parts = 0;
    std::vector<double> grLatencyMs;
    uint64_t u64Unstamped = 0;
    std::vector<pollfd> grPoll;
    for (const Viewer& v : grViewers) grPoll.push_back({v.fd, POLLIN, 0});
    std::vector<char> grBuf(1 << 18);

    for (;;) {
        const uint64_t u64Now = u64NowUs();
        if (!bCounting && u64Now >= u64From) {
            bCounting = true;
            dCpu0 = dCpuNs(nPid);
            llCaptured0 = llCaptured(strCounter);
            u64Parts = 0;
            for (Viewer& v : grViewers) v.u64Parts = 0;
        }
        if (u64Now >= u64To) break;
        if (poll(grPoll.data(), grPoll.size(), 100) <= 0) continue;
        for (size_t i = 0; i < grPoll.size(); ++i) {
            if (!(grPoll[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Viewer& v = grViewers[i];
            const ssize_t n = recv(v.fd, grBuf.data(), grBuf.size(), 0);
            if (n <= 0) {
                std::fprintf(stderr, "peer_viewers: viewer %zu lost its connection\n", i);
                return 1;
            }
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
                if (v.bInBody) {
                    const size_t take = std::min(v.nBodyLeft, static_cast<size_t>(n) - off);
                    if (v.bKeep) v.strBody.append(grBuf.data() + off, take);
                    off += take;
                    v.nBodyLeft -= take;
                    if (v.nBodyLeft != 0) continue;
                    v.bInBody = false;
                    if (bCounting) {
                        ++u64Parts;
                        ++v.u64Parts;
                    }
                    if (v.bKeep && bCounting) {
                        uint64_t u64Us = 0;
                        if (bStampOf(v.strBody, &u64Us))
                            grLatencyMs.push_back(static_cast<double>(u64NowUs() - u64Us) / 1e3);
                        else
                            ++u64Unstamped;
                    }
                    v.strBody.clear();
                    continue;
                }
                // Header bytes up to the blank line.
                const char c = grBuf[off++];
                v.strHead.push_back(c);
                if (v.strHead.size() > 8192) v.strHead.erase(0, 4096);
                if (v.strHead.size() >= 4 &&
                    v.strHead.compare(v.strHead.size() - 4, 4, "\r\n\r\n") == 0) {
                    bool bFound = false;
                    const size_t nLen = nContentLength(v.strHead, &bFound);
                    v.strHead.clear();
                    if (bFound && nLen > 0) {
                        v.bInBody = true;
                        v.nBodyLeft = nLen;
                    }
                }
            }
        }
    }
    const double dCpuMs = (dCpuNs(nPid) - dCpu0) / 1e6;
    const long long llEnd = llCaptured(strCounter);
    const long long llFrames = llCaptured0 < 0 || llEnd < 0 ? -1 : llEnd - llCaptured0;
    uint64_t u64Min = UINT64_MAX;
    for (const Viewer& v : grViewers) u64Min = std::min(u64Min, v.u64Parts);
    // The window's edges cut a frame or two either way.
    const char* pszWhy = nullptr;
    if (llFrames <= 0)
        pszWhy = "no_frames_counted_as_captured";
    else if (static_cast<long long>(u64Min) + 2 < llFrames)
        pszWhy = "a_viewer_below_the_capture_rate";
    else if (grLatencyMs.empty() || u64Unstamped != 0)
        pszWhy = "parts_without_a_stamp";
    std::printf(
        "viewers=%d parts=%llu fps_per_viewer=%.2f cpu_ms=%.1f cpu_us_per_part=%.1f "
        "latency_p50_ms=%.2f latency_p99_ms=%.2f stamped=%zu unstamped=%llu captured=%lld "
        "capture_fps=%.2f min_viewer_fps=%.2f round=%s%s\n",
        nViewers, static_cast<unsigned long long>(u64Parts),
        static_cast<double>(u64Parts) / nViewers / dSeconds, dCpuMs,
        u64Parts ? dCpuMs * 1e3 / static_cast<double>(u64Parts) : -1.0,
        dPercentile(grLatencyMs, 0.5), dPercentile(grLatencyMs, 0.99), grLatencyMs.size(),
        static_cast<unsigned long long>(u64Unstamped), llFrames,
        static_cast<double>(llFrames) / dSeconds, static_cast<double>(u64Min) / dSeconds,
        pszWhy == nullptr ? "ok" : "dropped:", pszWhy == nullptr ? "" : pszWhy);
    for (const Viewer& v : grViewers) close(v.fd);
    return 0;
}
