// What the stream server's tests share: frames to put and a thread that puts them, the figures,
// and a fixture that gives every source a port of its own.
#pragma once

#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <gtest/gtest.h>
#include <tavrel/stream.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/client.h"

extern "C" char** environ;

namespace streamtest {

using namespace streamtest;

// A frame that differs from its neighbours: a gradient and a bright square placed by k.
inline cv::Mat matFrame(int nWidth, int nHeight, int k) {
    cv::Mat m(nHeight, nWidth, CV_8UC1);
    for (int y = 0; y < nHeight; ++y) {
        for (int x = 0; x < nWidth; ++x) {
            m.at<std::uint8_t>(y, x) =
                static_cast<std::uint8_t>(40 + x * 120 / nWidth + y * 60 / nHeight);
        }
    }
    const int s = std::min(nWidth, nHeight) / 4;
    const int x0 = (k * 37) % (nWidth - s);
    const int y0 = (k * 23) % (nHeight - s);
    m(cv::Rect(x0, y0, s, s)).setTo(250);
    return m;
}

// Noise compresses badly: large JPEGs that fill socket buffers fast.
inline cv::Mat matNoise(int nWidth, int nHeight, int nSeed) {
    cv::Mat m(nHeight, nWidth, CV_8UC1);
    cv::RNG rng(static_cast<std::uint64_t>(nSeed) + 1);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

inline double dMeanAbsDiff(const cv::Mat& expected, const Decoded& d) {
    if (expected.cols != d.nWidth || expected.rows != d.nHeight) return 1e9;
    const cv::Mat got(d.nHeight, d.nWidth, CV_8UC1, const_cast<std::uint8_t*>(d.grPixels.data()));
    cv::Mat diff;
    cv::absdiff(expected, got, diff);
    return cv::mean(diff)[0];
}

inline nlohmann::json jStats(int nPort, const char* pszHost = "127.0.0.1") {
    auto r = optGet(nPort, "/stats.json", "", pszHost);
    if (!r || r->nStatus != 200) return {};
    return nlohmann::json::parse(r->strBody, nullptr, false);
}

// Polls the figures until pred holds; false after the (generous) timeout.
template <class Pred>
bool bStatsUntil(int nPort, Pred pred, const char* pszHost = "127.0.0.1") {
    const auto tpEnd = Clock::now() + kTimeout;
    while (Clock::now() < tpEnd) {
        const auto j = jStats(nPort, pszHost);
        if (j.is_object() && pred(j)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The figures once pred holds: they are rebuilt at most every so often, so a change shows a
// moment later. The last figures seen if it never holds.
template <class Pred>
nlohmann::json jStatsOnce(int nPort, Pred pred, const char* pszHost = "127.0.0.1") {
    nlohmann::json j;
    bStatsUntil(
        nPort,
        [&](const auto& jSeen) {
            j = jSeen;
            return pred(jSeen);
        },
        pszHost);
    return j;
}

inline std::size_t nStreamViewers(const nlohmann::json& j) {
    std::size_t n = 0;
    for (const auto& v : j["viewers"]) n += v["kind"] == "stream" ? 1 : 0;
    return n;
}

// How a Putter spaces its frames: one per period on a schedule kept from the start (a late put
// is followed by the next one at once), or a pause of the period after each put.
enum class Pace { kSteady, kGap };

// Puts frames on a thread of its own until stopped or destroyed: the n-th put (from 0) is
// fnFrame(n). Kept frames (bKeep) are what a test compares the output with.
class Putter {
public:
    Putter(cs::CvSource& source, std::function<cv::Mat(int)> fnFrame,
           std::chrono::microseconds period, Pace ePace = Pace::kSteady, bool bKeep = false)
        : m_fnFrame(std::move(fnFrame)), m_bKeep(bKeep) {
        m_th = std::thread([this, &source, period, ePace] {
            const auto tpStart = Clock::now();
            for (int n = 0;; ++n) {
                if (ePace == Pace::kSteady) std::this_thread::sleep_until(tpStart + n * period);
                // Nothing more once stopped, however long the wait was.
                if (m_bStop) break;
                cv::Mat m = m_fnFrame(n);
                source.PutFrame(m);
                if (m_bKeep) {
                    std::lock_guard lk(m_mtx);
                    m_grKept.push_back(m);
                }
                ++m_nPut;
                if (ePace == Pace::kGap) std::this_thread::sleep_for(period);
            }
        });
    }
    // The frames of a list in turn.
    Putter(cs::CvSource& source, std::vector<cv::Mat> grFrames, std::chrono::microseconds period,
           Pace ePace = Pace::kSteady)
        : Putter(
              source,
              [grFrames = std::move(grFrames)](int n) {
                  return grFrames[static_cast<std::size_t>(n) % grFrames.size()];
              },
              period, ePace) {}
    Putter(const Putter&) = delete;
    Putter& operator=(const Putter&) = delete;
    ~Putter() { nStop(); }

    // Stops putting; the number of frames put.
    int nStop() {
        m_bStop = true;
        if (m_th.joinable()) m_th.join();
        return m_nPut;
    }
    int nPut() const { return m_nPut; }
    std::vector<cv::Mat> grKept() {
        std::lock_guard lk(m_mtx);
        return m_grKept;
    }

private:
    std::function<cv::Mat(int)> m_fnFrame;
    const bool m_bKeep;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nPut{0};
    std::mutex m_mtx;
    std::vector<cv::Mat> m_grKept;
    std::thread m_th;
};

// matFrame's moving square at nWidth x nHeight, from k = 1.
inline std::function<cv::Mat(int)> fnMoving(int nWidth, int nHeight) {
    return [nWidth, nHeight](int n) { return matFrame(nWidth, nHeight, n + 1); };
}

class Stream : public ::testing::Test {
protected:
    void SetUp() override {
        // Every source on a port of its own from the kernel: tests run side by side.
        // Nothing left from another test or from the caller's environment.
        std::vector<std::string> grSet;
        for (char** pp = environ; *pp != nullptr; ++pp) {
            const std::string_view s(*pp);
            if (s.rfind("TAVREL_STREAM_", 0) == 0 || s.rfind("TAVREL_H264_", 0) == 0 ||
                s.rfind("TAVREL_WEBRTC_", 0) == 0)
                grSet.emplace_back(s.substr(0, s.find('=')));
        }
        for (const auto& name : grSet) ::unsetenv(name.c_str());
        ::setenv(tavrel::stream::kPortVariable, "0", 1);
    }

    cs::CvSource source(int nWidth = 160, int nHeight = 120, std::string_view name = "Vision") {
        cs::CvSource s = frc::CameraServer::PutVideo(name, nWidth, nHeight);
        EXPECT_GT(tavrel::stream::nServerPort(s), 0);
        return s;
    }
};

}  // namespace streamtest
