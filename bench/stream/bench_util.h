// What the stream benches share: the headers they all need, the frames they put and the paced
// loop that puts them, CPU seconds, the server's figures, stream viewers in a child process, and
// ffmpeg as their baseline (a child fed raw grey frames on its standard input, charged what the
// kernel says it used).
#pragma once

#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavrel/stream.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/client.h"

extern "C" char** environ;

namespace streambench {

using namespace streamtest;
using namespace std::chrono_literals;

inline double dSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User + system seconds of what `ru` counts.
inline double dCpuSeconds(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

inline double dCpuSelf() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return dCpuSeconds(ru);
}

// CPU time of this process's threads with the given name (threads they start inherit it), from
// the scheduler's own account.
inline double dCpuOfThreads(const std::string& name) {
    double d = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream sched(e.path() / "schedstat");
        double ns = 0;
        sched >> ns;
        d += ns * 1e-9;
    }
    return d;
}

inline nlohmann::json jStats(int nPort) {
    auto r = optGet(nPort, "/stats.json");
    if (!r || r->nStatus != 200) return {};
    return nlohmann::json::parse(r->strBody, nullptr, false);
}

// Waits (30 s at most) until the server counts n viewers; false if it never does.
inline bool bWaitViewers(int nPort, std::size_t n) {
    const auto tpEnd = Clock::now() + 30s;
    while (Clock::now() < tpEnd) {
        auto j = jStats(nPort);
        if (j.is_object() && j["viewers"].size() >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A child process with n viewers (this program again, with --viewers: see nViewerMain); they
// leave when the server closes.
struct ViewerProcess {
    ViewerProcess(int n, int nPort) {
        std::vector<std::string> args = {"/proc/self/exe", "--viewers", std::to_string(n),
                                         std::to_string(nPort)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;
    ~ViewerProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// The child's part: n stream viewers that read and discard until the server closes them.
inline int nViewerMain(int n, int nPort) {
    std::vector<std::unique_ptr<Conn>> grConns;
    for (int i = 0; i < n; ++i) {
        // From eight addresses: one client may hold only a share of the server.
        const std::string strFrom = "127.0.0." + std::to_string(10 + i % 8);
        grConns.push_back(std::make_unique<Conn>(nPort, 0, "127.0.0.1", strFrom.c_str()));
        if (!grConns.back()->bConnected()) return 1;
        grConns.back()->bSend("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::vector<pollfd> grFds;
    for (auto& c : grConns) grFds.push_back({c->fd(), POLLIN, 0});
    std::vector<char> buf(1 << 20);
    std::size_t nOpen = grFds.size();
    while (nOpen > 0) {
        if (poll(grFds.data(), grFds.size(), 60000) <= 0) return 2;
        for (auto& p : grFds) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (recv(p.fd, buf.data(), buf.size(), 0) <= 0) {
                p.fd = -1;
                --nOpen;
            }
        }
    }
    return 0;
}

// Puts grFrames in turn on s for dFor seconds, one each period on a schedule from now (the
// first at once); k counts the frames put over every call and picks the next one.
inline void vPutPaced(cs::CvSource& s, const std::vector<cv::Mat>& grFrames, Clock::duration period,
                      double dFor, int& k) {
    const auto tp0 = Clock::now();
    for (int i = 0; dSeconds(Clock::now() - tp0) < dFor; ++i, ++k) {
        std::this_thread::sleep_until(tp0 + i * period);
        s.PutFrame(const_cast<cv::Mat&>(grFrames[static_cast<std::size_t>(k) % grFrames.size()]));
    }
}

// Frames like a camera's: smooth light, a few edges, sensor noise of `dNoise` grey levels, and
// an object that moves `nStep` pixels a frame.
inline std::vector<cv::Mat> grCameraFrames(int n, int nW, int nH, int nStep, double dNoise) {
    std::vector<cv::Mat> grFrames;
    cv::RNG rng(42);
    for (int k = 0; k < n; ++k) {
        cv::Mat m(nH, nW, CV_8UC1);
        for (int y = 0; y < nH; ++y) {
            auto* p = m.ptr<std::uint8_t>(y);
            for (int x = 0; x < nW; ++x) {
                p[x] = static_cast<std::uint8_t>(60 + 80 * x / nW + 40 * y / nH +
                                                 ((x / 160 + y / 160) % 2) * 30);
            }
        }
        const int x0 = 100 + k * nStep % (nW - 400);
        m(cv::Rect(x0, 250, 240, 300)).setTo(210);
        cv::Mat noise(nH, nW, CV_16SC1);
        rng.fill(noise, cv::RNG::NORMAL, 0, dNoise);
        cv::Mat m16;
        m.convertTo(m16, CV_16SC1);
        m16 += noise;
        m16.convertTo(m, CV_8UC1);
        grFrames.push_back(m);
    }
    return grFrames;
}

// CPU seconds (user + system) of one ffmpeg run, `args` naming the program and writing to
// `out`, on `n` frames of `frames` in turn piped in; the output's size per frame in `dBytes`.
// -1 when ffmpeg could not be run or failed.
inline double dFfmpegChildCpu(std::vector<std::string> args, const std::filesystem::path& out,
                              const std::vector<cv::Mat>& frames, int n, double& dBytes) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const cv::Mat& f = frames[static_cast<std::size_t>(i) % frames.size()];
        std::size_t nDone = 0;
        const std::size_t nAll = f.total();
        while (nDone < nAll) {
            const ssize_t w = write(fds[1], f.data + nDone, nAll - nDone);
            if (w <= 0) break;
            nDone += static_cast<std::size_t>(w);
        }
    }
    close(fds[1]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    std::error_code ec;
    dBytes = static_cast<double>(std::filesystem::file_size(out, ec)) / n;
    std::filesystem::remove(out, ec);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return dCpuSeconds(ru);
}

// dFfmpegChildCpu for n frames of grFrames as nW x nH raw grey at nFps, encoded with `encode`
// (the codec's options and the output format) into a file of the given extension.
inline double dFfmpegEncodeCpu(const std::vector<std::string>& encode, const std::string& ext,
                               int nW, int nH, int nFps, const std::vector<cv::Mat>& grFrames,
                               int n, double& dBytes) {
    const auto out = std::filesystem::temp_directory_path() /
                     ("stream-bench-" + std::to_string(getpid()) + "." + ext);
    std::vector<std::string> args = {"/usr/bin/ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "gray",
                                     "-s",
                                     std::to_string(nW) + "x" + std::to_string(nH),
                                     "-r",
                                     std::to_string(nFps),
                                     "-i",
                                     "pipe:0"};
    args.insert(args.end(), encode.begin(), encode.end());
    args.insert(args.end(), {"-y", out.string()});
    return dFfmpegChildCpu(std::move(args), out, grFrames, n, dBytes);
}

}  // namespace streambench
