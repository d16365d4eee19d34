// The device under the things a program does with its process: fork
// (a child that opens the device, a descriptor it inherits) and thread
// cancellation in the waits a capture thread makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>

#include "model_util.h"
#include "v4l2model/v4l2model.h"

using namespace modeltest;

namespace {

constexpr const char* kPath = "/dev/video-model-process";
constexpr int kGuardS = 30;  // hang guard

// Four buffers queued and streaming; 0 or the first error.
int startStreaming(int fd) {
    if (int e = reqbufs(fd, 4)) return e;
    for (uint32_t i = 0; i < 4; ++i)
        if (int e = qbuf(fd, i)) return e;
    return stream(fd, true);
}

// `n` frames waited for (poll), dequeued and queued again, in order; 0 or
// the first error.
int streamFrames(int fd, int n) {
    int last = -1;
    for (int k = 0; k < n; ++k) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kGuardS * 1000) != 1) return ETIMEDOUT;
        if (p.revents != POLLIN) return EIO;
        v4l2_buffer b{};
        if (int e = dqbuf(fd, b)) return e;
        if (static_cast<int>(b.sequence) <= last) return EPROTO;
        last = static_cast<int>(b.sequence);
        if (int e = qbuf(fd, b.index)) return e;
    }
    return 0;
}

// The child's exit status, or -1 when it did not exit normally.
int exitStatus(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class Fork : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/v4l2model-fork-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_strDir = dir;
        v4l2model::Config c;
        if (GetParam()) c.sharedState = m_strDir + "/state";
        m_dev.emplace(kPath, c);
        (*m_dev)->startFrames(200);
    }
    void TearDown() override {
        m_dev.reset();
        ::unlink((m_strDir + "/state").c_str());
        ::rmdir(m_strDir.c_str());
    }

    std::string m_strDir;
    std::optional<v4l2model::ScopedDevice> m_dev;
};

// As a daemon does (motion), or os.fork() before opening the camera: the
// child's own frame generator runs from its STREAMON.
TEST_P(Fork, AChildThatOpensTheDeviceStreams) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(kGuardS);
        const int fd = open(kPath, O_RDWR);
        if (fd < 0) _exit(100);
        const int e = startStreaming(fd);
        _exit(e != 0 ? e : streamFrames(fd, 30));
    }
    EXPECT_EQ(exitStatus(child), 0);
    // And the parent's own device still streams afterwards.
    const int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(startStreaming(fd), 0);
    EXPECT_EQ(streamFrames(fd, 5), 0);
    close(fd);
}

// Opened and streaming before the fork. A private device is the child's
// own copy and streams on at once; a shared one is one device, whose queue
// stays with the parent (EBUSY in the child) until the parent lets go.
TEST_P(Fork, AnInheritedDescriptorStreamsInTheChild) {
    const bool shared = GetParam();
    const int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(startStreaming(fd), 0);
    ASSERT_EQ(streamFrames(fd, 3), 0);
    int go[2];
    int told[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(told), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(kGuardS);
        char c = 0;
        if (shared) {
            v4l2_buffer b{};
            if (dqbuf(fd, b) != EBUSY) _exit(101);
            if (write(told[1], "x", 1) != 1 || read(go[0], &c, 1) != 1) _exit(102);
        }
        _exit(streamFrames(fd, 30));
    }
    if (shared) {
        char c = 0;
        ASSERT_EQ(read(told[0], &c, 1), 1);
        close(fd);  // the parent lets go
        ASSERT_EQ(write(go[1], "x", 1), 1);
    }
    EXPECT_EQ(exitStatus(child), 0);
    if (!shared) close(fd);
    for (int p : {go[0], go[1], told[0], told[1]}) close(p);
    // The child's end freed the queue for whoever comes next.
    const int again = open(kPath, O_RDWR);
    ASSERT_GE(again, 0);
    EXPECT_EQ(startStreaming(again), 0);
    close(again);
}

INSTANTIATE_TEST_SUITE_P(State, Fork, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Shared" : "Private"; });

// --- Cancellation -------------------------------------------------------------

enum class Wait { Poll, Select, Epoll, Dqbuf };

struct CancelCase {
    const char* name;
    Wait wait;
    bool stalled;
};

std::ostream& operator<<(std::ostream& os, const CancelCase& c) { return os << c.name; }

// A capture thread's loop: wait for a frame, dequeue it, queue it again.
// Only the waits (and pthread_testcancel after a dequeue, where the thread
// has no wait of its own) are cancellation points, as on a kernel device.
struct Capture {
    int fd;
    Wait wait;
    int epfd = -1;
};

void* captureLoop(void* arg) {
    const Capture& c = *static_cast<Capture*>(arg);
    for (;;) {
        switch (c.wait) {
            case Wait::Poll: {
                pollfd p{c.fd, POLLIN, 0};
                poll(&p, 1, -1);
                break;
            }
            case Wait::Select: {
                fd_set rd;
                FD_ZERO(&rd);
                FD_SET(c.fd, &rd);
                select(c.fd + 1, &rd, nullptr, nullptr, nullptr);
                break;
            }
            case Wait::Epoll: {
                epoll_event ev{};
                epoll_wait(c.epfd, &ev, 1, -1);
                break;
            }
            case Wait::Dqbuf:
                break;
        }
        v4l2_buffer b{};
        if (dqbuf(c.fd, b) == 0) qbuf(c.fd, b.index);
        if (c.wait == Wait::Dqbuf) pthread_testcancel();
    }
    return nullptr;
}

class Cancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(Cancel, ACancelledCaptureThreadJoinsAndTheDeviceLives) {
    const CancelCase& k = GetParam();
    v4l2model::ScopedDevice dev(kPath);
    dev->startFrames(200);
    if (k.stalled) dev->setStalled(true);
    Capture c{open(kPath, O_RDWR), k.wait};
    ASSERT_GE(c.fd, 0);
    ASSERT_EQ(startStreaming(c.fd), 0);
    if (k.wait == Wait::Epoll) {
        c.epfd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ASSERT_EQ(epoll_ctl(c.epfd, EPOLL_CTL_ADD, c.fd, &ev), 0);
    }
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, captureLoop, &c), 0);
    // Cancelled while it waits: in the middle of frames, or for good.
    ASSERT_TRUE(dev->waitForDequeueWaiter(std::chrono::seconds(kGuardS)));
    if (!k.stalled) {
        ASSERT_TRUE(dev->waitUntil([&] { return dev->count(v4l2model::code(VIDIOC_DQBUF)) > 10; },
                                   std::chrono::seconds(kGuardS)));
    }
    ASSERT_EQ(pthread_cancel(t), 0);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kGuardS;
    void* result = nullptr;
    ASSERT_EQ(pthread_timedjoin_np(t, &result, &until), 0) << "the cancelled thread never left";
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // Nothing of the device was left behind: it streams on for the next.
    EXPECT_EQ(dev->dequeueWaiters(), 0);
    dev->setStalled(false);
    EXPECT_EQ(streamFrames(c.fd, 3), 0);
    if (c.epfd >= 0) close(c.epfd);
    close(c.fd);
}

INSTANTIATE_TEST_SUITE_P(Waits, Cancel,
                         ::testing::Values(CancelCase{"Poll", Wait::Poll, false},
                                           CancelCase{"PollStalled", Wait::Poll, true},
                                           CancelCase{"Select", Wait::Select, false},
                                           CancelCase{"SelectStalled", Wait::Select, true},
                                           CancelCase{"Epoll", Wait::Epoll, false},
                                           CancelCase{"EpollStalled", Wait::Epoll, true},
                                           CancelCase{"Dqbuf", Wait::Dqbuf, false},
                                           CancelCase{"DqbufStalled", Wait::Dqbuf, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
