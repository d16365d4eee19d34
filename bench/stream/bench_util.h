// What the stream benches share: the frames they put, CPU seconds, and ffmpeg as their
// baseline (a child fed raw grey frames on its standard input, charged what the kernel says it
// used).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace streambench {

// User + system seconds of what `ru` counts.
inline double dCpuSeconds(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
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

}  // namespace streambench
