// A stream for the page's browser test: the virtual camera's moving scene put at about 30 fps
// on a free port, with a few controls of its own that change the picture as a camera's would
// (gain, horizontal flip, test pattern). Prints "port N" once serving; reads commands from
// stdin:
//   pause    stop putting frames (the page must show the stall)
//   resume   put frames again
//   restart  stop the server, wait, and serve again on the same port (prints "port N" again)
// and stops at the end of its input.
#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <tavrel/stream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>

#include "scene.h"

int main(int argc, char** argv) {
    const int nWidth = argc > 1 ? std::atoi(argv[1]) : 1280;
    const int nHeight = argc > 2 ? std::atoi(argv[2]) : 800;
    const std::string strName = argc > 3 ? argv[3] : "Vision";
    if (nWidth <= 0 || nHeight <= 0) {
        std::fprintf(stderr, "usage: %s [WIDTH HEIGHT [NAME]]\n", argv[0]);
        return 2;
    }
    ::setenv(tavrel::stream::kPortVariable, "0", 1);
    std::mutex mtxSource;  // the putter's PutFrame against a restart
    cs::CvSource source = frc::CameraServer::PutVideo(strName, nWidth, nHeight);
    const int nPort = tavrel::stream::nServerPort(source);
    if (nPort <= 0) {
        std::fprintf(stderr, "stream_source: no server\n");
        return 1;
    }
    std::printf("port %d\n", nPort);
    std::fflush(stdout);

    // The source's controls: what the page changes, and what the picture shows of them.
    std::atomic<int> nGain{64};
    std::atomic<bool> bFlip{false};
    std::atomic<int> nPattern{0};
    auto vPublish = [&](cs::CvSource& s) {
        s.CreateIntegerProperty("gain", 16, 255, 1, 64, nGain.load());
        s.CreateBooleanProperty("horizontal_flip", false, bFlip.load());
        cs::VideoProperty pattern =
            s.CreateProperty("test_pattern", cs::VideoProperty::kEnum, 0, 2, 1, 0, nPattern.load());
        s.SetEnumPropertyChoices(pattern, {"Disabled", "Vertical Bars", "Checkerboard"});
    };
    vPublish(source);
    cs::VideoListener listener(
        [&](const cs::VideoEvent& ev) {
            if (ev.name == "gain") nGain = ev.value;
            if (ev.name == "horizontal_flip") bFlip = ev.value != 0;
            if (ev.name == "test_pattern") nPattern = ev.value;
        },
        cs::RawEvent::kSourcePropertyValueUpdated, false);

    std::atomic<bool> bPaused{false};
    std::atomic<bool> bStop{false};
    std::thread putter([&] {
        using namespace std::chrono;
        cv::Mat image(nHeight, nWidth, CV_8UC1);
        std::uint32_t u32Seq = 0;
        auto tpNext = steady_clock::now();
        while (!bStop.load()) {
            if (!bPaused.load()) {
                tavrel::vcam::drawPlane(image.data, static_cast<std::uint32_t>(nWidth),
                                        static_cast<std::uint32_t>(nHeight), image.step, u32Seq++,
                                        static_cast<tavrel::vcam::Pattern>(nPattern.load()));
                image.convertTo(image, CV_8UC1, nGain.load() / 64.0);
                if (bFlip.load()) cv::flip(image, image, 1);
                std::lock_guard lk(mtxSource);
                source.PutFrame(image);
            }
            tpNext += microseconds(33333);
            std::this_thread::sleep_until(tpNext);
        }
    });

    int nStatus = 0;
    for (std::string strLine; std::getline(std::cin, strLine);) {
        if (strLine == "pause") {
            bPaused = true;
        } else if (strLine == "resume") {
            bPaused = false;
        } else if (strLine == "restart") {
            {
                std::lock_guard lk(mtxSource);
                source = cs::CvSource();  // closes every viewer and the port
            }
            // Long enough for the page to find nobody there.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            ::setenv(tavrel::stream::kPortVariable, std::to_string(nPort).c_str(), 1);
            cs::CvSource next = frc::CameraServer::PutVideo(strName, nWidth, nHeight);
            if (tavrel::stream::nServerPort(next) != nPort) {
                std::fprintf(stderr, "stream_source: port %d not served again\n", nPort);
                nStatus = 1;
                break;
            }
            vPublish(next);
            {
                std::lock_guard lk(mtxSource);
                source = std::move(next);
            }
            std::printf("port %d\n", nPort);
            std::fflush(stdout);
        } else if (!strLine.empty()) {
            std::fprintf(stderr, "stream_source: unknown command %s\n", strLine.c_str());
        }
    }
    bStop = true;
    putter.join();
    return nStatus;
}
