// Shared pieces of the device class tests: the class with its protected
// state in reach, a model device at the system's path, and output capture.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "v4l2model/v4l2model.h"
#include "v4lcam.h"

namespace v4lcamtest {

inline constexpr const char* kDev = "/dev/video0";
using v4l2model::BufState;
using v4l2model::code;

class Cam : public v4lcam {
public:
    using v4lcam::v4lcam;
    using memBuff = v4lcam::memBuff;
    using v4lcam::freeMem;
    using v4lcam::initMem;
    using v4lcam::xioctl;

    int fd() const { return m_fd; }
    eMemType type() const { return m_eType; }
    bool streaming() const { return m_bStreaming; }
    int planes() const { return m_nPlanes; }
    int exposure() const { return m_nExposure; }
    int rows() const { return m_nRows; }
    int cols() const { return m_nCols; }
    int imgSize() const { return m_nImgSize; }
    uint32_t pixFmt() const { return m_u32PixFmt; }
    const v4lImageProcessor* proc() const { return m_pProc; }
    const memBuff& slot(uint32_t i) const { return m_grBuffers[i]; }
    void setImgSize(int n) { m_nImgSize = n; }

    // A consumer handing a held buffer back, filled as every queue-back is.
    int queueBack(uint32_t index) {
        v4l2_buffer b;
        vFillQueueBuffer(b, static_cast<int>(index));
        return xioctl(static_cast<int>(VIDIOC_QBUF), &b);
    }
};

// What a call printed and threw.
struct Outcome {
    std::string out;
    std::string kind;  // "invalid_argument", "runtime_error", other exception: "exception"
    std::string what;
};

inline Outcome run(const std::function<void()>& fn) {
    Outcome o;
    fflush(stdout);
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        o.kind = "invalid_argument";
        o.what = e.what();
    } catch (const std::runtime_error& e) {
        o.kind = "runtime_error";
        o.what = e.what();
    } catch (const std::exception& e) {
        o.kind = "exception";
        o.what = e.what();
    }
    fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

// Table cases print as their name, so test listings stay readable.
template <class T>
requires requires(const T& t) { std::string(t.name); }
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }

inline size_t pageRound(size_t n) {
    const size_t page = static_cast<size_t>(getpagesize());
    return (n + page - 1) / page * page;
}

class DeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(v4l2model::openModelDescriptors(), 0) << "a device descriptor was left open";
    }

    std::unique_ptr<Cam> make(v4lcam::eMemType t = v4lcam::eMTUserptr) {
        return std::make_unique<Cam>(kDev, t);
    }
    // Opened, with the system's format set; output swallowed.
    std::unique_ptr<Cam> ready(v4lcam::eMemType t = v4lcam::eMTUserptr) {
        auto c = make(t);
        run([&] { c->bSetRes(1280, 800, V4L2_PIX_FMT_GREY); });
        return c;
    }
    std::unique_ptr<Cam> started(v4lcam::eMemType t = v4lcam::eMTUserptr) {
        auto c = ready(t);
        const Outcome o = run([&] { c->bStart(); });
        EXPECT_EQ(o.what, "");
        return c;
    }

    v4l2model::ScopedDevice dev{kDev};
};

}  // namespace v4lcamtest
