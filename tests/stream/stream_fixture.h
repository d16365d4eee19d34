// What the stream server's tests share: frames to put, the figures, and a fixture that gives
// every source a port of its own.
#pragma once

#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <gtest/gtest.h>
#include <tavrel/stream.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>
#include <thread>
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
