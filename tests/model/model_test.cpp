// The model's own rules: the ones the device class tests do not reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "model_util.h"
#include "v4l2model/v4l2model.h"

using v4l2model::BufState;
using v4l2model::code;

// The fortified open calls that glibc's headers substitute when _FORTIFY_SOURCE is on. They take
// no mode argument, and they are declared here so that a test can call them by name.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);

using namespace modeltest;

namespace {

constexpr const char* kPath = "/dev/video-model-selftest";

// Each test gets a fresh device and one open descriptor on it. dev is built with the fixture, so
// the path answers by the time SetUp opens it. TearDown wants no handle left, so a test closes
// whatever else it opened.
class Model : public ::testing::Test {
protected:
    void SetUp() override {
        fd = open(kPath, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // A test that closes fd itself sets it to -1, which keeps this from closing the same
        // number twice.
        if (fd >= 0) close(fd);
        EXPECT_EQ(dev->openHandles(), 0);
    }
    // The error of a dqbuf that blocks until wake() ends its wait. wake() runs even when the
    // wait was not seen, so the join cannot hang.
    int dqbufErrorWhenWoken(const std::function<void()>& wake) {
        // Written by the thread and read only after join, so it needs no lock.
        int err = 0;
        std::thread t([&] {
            v4l2_buffer b{};
            err = dqbuf(fd, b);
        });
        // Without this wait, wake() could run before the thread reaches its dqbuf. A dequeue that
        // comes after STREAMOFF also answers EINVAL, so the expected error alone would not prove
        // that a blocked call was woken.
        const bool waiting = dev->waitForDequeueWaiter();
        wake();
        t.join();
        EXPECT_TRUE(waiting);
        return err;
    }
    v4l2model::ScopedDevice dev{kPath};
    int fd = -1;
    uint32_t granted = 0;  // by the last reqbufs
};

TEST_F(Model, OtherPathsAndDescriptorsPassThrough) {
    int other = open("/dev/null", O_RDWR);
    ASSERT_GE(other, 0);
    v4l2_capability cap{};
    EXPECT_EQ(ioctl(other, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(close(other), 0);
    // /dev/null answers ENOTTY by itself; the zero count is what shows that the model did not take
    // the call.
    EXPECT_EQ(dev->count(code(VIDIOC_QUERYCAP)), 0u);
}

TEST_F(Model, EveryOpenEntryPointReachesTheModel) {
    // The list is built before the loop body runs, so all four descriptors are open together and
    // are then closed one by one. The handle left at the end is the fixture's fd.
    for (int other : {__open_2(kPath, O_RDWR), __open64_2(kPath, O_RDWR),
                      openat(AT_FDCWD, kPath, O_RDWR), open64(kPath, O_RDWR | O_CLOEXEC)}) {
        ASSERT_GE(other, 0);
        v4l2_capability cap{};
        EXPECT_EQ(ioctl(other, VIDIOC_QUERYCAP, &cap), 0);
        EXPECT_EQ(close(other), 0);
    }
    EXPECT_EQ(dev->count(code(VIDIOC_QUERYCAP)), 4u);
    EXPECT_EQ(dev->openHandles(), 1);
}

TEST_F(Model, RequestsCompareByLow32Bits) {
    v4l2_capability cap{};
    // How an int request arrives after sign extension.
    const int req = static_cast<int>(VIDIOC_QUERYCAP);
    // VIDIOC_QUERYCAP is 0x80685600. Bit 31 makes it negative as an int, so with a 64-bit long it
    // arrives as 0xffffffff80685600.
    ASSERT_EQ(ioctl(fd, static_cast<unsigned long>(static_cast<long>(req)), &cap), 0);
    v4l2_buffer b{};
    const int dq = static_cast<int>(VIDIOC_DQBUF);
    EXPECT_EQ(ioctl(fd, static_cast<unsigned long>(static_cast<long>(dq)), &b), -1);
    EXPECT_EQ(errno, EINVAL);  // known request, not streaming
    EXPECT_EQ(ioctl(fd, 0xdeadbeefUL, &b), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(Model, KernelStateRules) {
    ASSERT_EQ(reqbufs(fd, 4, V4L2_MEMORY_MMAP, &granted), 0);
    ASSERT_EQ(granted, 4u);
    // Four buffers were granted, so the valid indices are 0 to 3.
    EXPECT_EQ(qbuf(fd, 4), EINVAL);  // not granted
    EXPECT_EQ(qbuf(fd, 0), 0);
    EXPECT_EQ(qbuf(fd, 0), EINVAL);  // already queued
    v4l2_buffer b{};
    EXPECT_EQ(dqbuf(fd, b), EINVAL);  // not streaming
    EXPECT_EQ(stream(fd, true), 0);
    EXPECT_EQ(reqbufs(fd, 4, V4L2_MEMORY_MMAP), EBUSY);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(req(fd, VIDIOC_S_FMT, &f), EBUSY);
    EXPECT_EQ(stream(fd, false), 0);
    EXPECT_EQ(stream(fd, false), 0);  // stopped queue: still success
    // Buffer 0 was still queued when the stream stopped; STREAMOFF hands it back, so all four
    // count as the user's.
    EXPECT_EQ(dev->buffers(BufState::User), 4u);
    EXPECT_EQ(reqbufs(fd, 0, V4L2_MEMORY_MMAP), 0);
    EXPECT_EQ(dev->bufferCount(), 0u);
}

TEST_F(Model, StreamoffWakesBlockedDqbufWithEinval) {
    ASSERT_EQ(reqbufs(fd, 2, V4L2_MEMORY_MMAP, &granted), 0);
    ASSERT_EQ(granted, 2u);
    // No frame is ever delivered in this test, so the dequeue has nothing to return and must
    // block.
    ASSERT_EQ(qbuf(fd, 0), 0);
    ASSERT_EQ(stream(fd, true), 0);
    EXPECT_EQ(dqbufErrorWhenWoken([&] { EXPECT_EQ(stream(fd, false), 0); }), EINVAL);
}

TEST_F(Model, DisconnectWakesBlockedDqbufAndAnswersEnodev) {
    ASSERT_EQ(reqbufs(fd, 2, V4L2_MEMORY_MMAP, &granted), 0);
    ASSERT_EQ(granted, 2u);
    ASSERT_EQ(stream(fd, true), 0);
    EXPECT_EQ(dqbufErrorWhenWoken([&] { dev->disconnect(); }), ENODEV);
    EXPECT_EQ(qbuf(fd, 0), ENODEV);
    EXPECT_EQ(open(kPath, O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(Model, MmapBuffersCarryTheFrameHeader) {
    ASSERT_EQ(reqbufs(fd, 3, V4L2_MEMORY_MMAP, &granted), 0);
    ASSERT_EQ(granted, 3u);
    void* maps[3];
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ASSERT_EQ(req(fd, VIDIOC_QUERYBUF, &b), 0);
        maps[i] = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(maps[i], MAP_FAILED);
        ASSERT_EQ(qbuf(fd, i), 0);
    }
    EXPECT_EQ(dev->liveMappings(), 3u);
    ASSERT_EQ(stream(fd, true), 0);
    // Three buffers are queued and none is requeued, so only three of the four frames can land.
    EXPECT_EQ(dev->deliverFrames(4), 3u);  // the fourth finds no buffer
    uint32_t lastSeq = 0;
    for (int k = 0; k < 3; ++k) {
        v4l2_buffer b{};
        ASSERT_EQ(dqbuf(fd, b), 0);
        // The number stored in the picture must match the one in the dequeued metadata, which ties
        // b.index to the right mapping.
        EXPECT_EQ(v4l2model::frameSequence(maps[b.index]), b.sequence);
        EXPECT_LE(b.bytesused, b.length);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        if (k > 0) {
            EXPECT_GT(b.sequence, lastSeq);
        }
        lastSeq = b.sequence;
    }
    for (void* p : maps) munmap(p, 1280 * 800);
    EXPECT_EQ(dev->liveMappings(), 0u);
    EXPECT_EQ(dev->count(v4l2model::kMunmap), 3u);
}

TEST_F(Model, ScriptedFaultsFireAsToldAndLeaveNoEffect) {
    dev->interrupt(code(VIDIOC_REQBUFS), 2);
    EXPECT_EQ(reqbufs(fd, 2, V4L2_MEMORY_MMAP), EINTR);
    EXPECT_EQ(reqbufs(fd, 2, V4L2_MEMORY_MMAP), EINTR);
    EXPECT_EQ(dev->bufferCount(), 0u);
    EXPECT_EQ(reqbufs(fd, 2, V4L2_MEMORY_MMAP, &granted), 0);
    EXPECT_EQ(granted, 2u);
    // The first QBUF passes and the later ones fail: buffer 0 is queued, then both tries at buffer
    // 1 get EIO.
    dev->failAt(code(VIDIOC_QBUF), 1, EIO);
    EXPECT_EQ(qbuf(fd, 0), 0);
    EXPECT_EQ(qbuf(fd, 1), EIO);
    EXPECT_EQ(qbuf(fd, 1), EIO);
    // Failed calls are logged too, so entry 1 is the first refusal.
    auto log = dev->calls(code(VIDIOC_QBUF));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].index, 1u);
    EXPECT_EQ(log[1].error, EIO);
}

TEST_F(Model, GeneratorFeedsAConsumerAsFastAsItQueues) {
    ASSERT_EQ(reqbufs(fd, 4, V4L2_MEMORY_MMAP, &granted), 0);
    ASSERT_EQ(granted, 4u);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(qbuf(fd, i), 0);
    ASSERT_EQ(stream(fd, true), 0);
    dev->startFrames(0);
    uint32_t last = 0;
    for (int k = 0; k < 200; ++k) {
        v4l2_buffer b{};
        ASSERT_EQ(dqbuf(fd, b), 0);
        if (k > 0) {
            // A gap in the numbers would mean a dropped frame. The first frame has no predecessor
            // to compare with.
            ASSERT_EQ(b.sequence, last + 1);
        }
        last = b.sequence;
        // Without requeueing, the four buffers would run out and the fifth dequeue would block.
        ASSERT_EQ(qbuf(fd, b.index), 0);
    }
    dev->stopFrames();
    EXPECT_EQ(stream(fd, false), 0);
    EXPECT_EQ(dev->framesLost(), 0u);
}

TEST_F(Model, ClosingTheOwnerReleasesTheQueue) {
    ASSERT_EQ(reqbufs(fd, 2, V4L2_MEMORY_MMAP, &granted), 0);
    ASSERT_EQ(granted, 2u);
    ASSERT_EQ(stream(fd, true), 0);
    int other = open(kPath, O_RDWR);
    ASSERT_GE(other, 0);
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    // The queue belongs to the descriptor that requested the buffers, so a second one is refused
    // until the owner closes.
    EXPECT_EQ(ioctl(other, VIDIOC_REQBUFS, &r), -1);
    EXPECT_EQ(errno, EBUSY);
    close(fd);
    fd = -1;
    EXPECT_FALSE(dev->streaming());
    EXPECT_EQ(dev->bufferCount(), 0u);
    EXPECT_EQ(ioctl(other, VIDIOC_REQBUFS, &r), 0);
    close(other);
}

}  // namespace
