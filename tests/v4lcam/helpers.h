// Shared pieces of the device class tests: the class with its protected
// state in reach, a model device at the system's path, and output capture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "testsupport/cam_access.h"
#include "testsupport/gtest_support.h"
#include "v4l2model/v4l2model.h"

namespace v4lcamtest {

inline constexpr const char* kDev = "/dev/video0";
using v4l2model::BufState;
using v4l2model::code;

// The support library's accessor, capture and table-case printer.
using Cam = tavrel::test::CamAccess;
using tavrel::test::Outcome;
using tavrel::test::gtest::run;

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
