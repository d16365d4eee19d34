// What a program sees of a model device besides its requests: the file's
// identity however its path is spelled, readiness through poll, select and
// epoll, and descriptor copies that name one open file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "model_util.h"
#include "v4l2model/v4l2model.h"

// Checks that a modelled V4L2 device passes for a real character device at the file level, by
// comparing what libc calls and raw system calls report with what a video node would give. The
// fixture creates the device, stops its own frame flow and opens one blocking descriptor for each
// test. Tests that stream request buffers, queue them and switch streaming on, then call
// deliverFrame by hand, so readiness can be checked on both sides of a single event. Open handles,
// buffers and the streaming state belong to the device and are shared by its descriptors, so a
// descriptor left open by a test shows up in the teardown count.
extern "C" int __xstat64(int, const char*, struct stat64*);
// Declared by hand so that the probes below can call these older glibc entry points by name. The
// leading int is the version of the stat structure, for which the probes pass 1.
extern "C" int __fxstat(int, int, struct stat*);

using namespace modeltest;

namespace {

// The path, the bare name and the minor number describe one node and must change together. The
// sysfs and realpath checks below also spell out "81:7" and the name as literals.
constexpr const char* kPath = "/dev/video-model-files7";
constexpr const char* kName = "video-model-files7";
constexpr unsigned kMinor = 7;
// In milliseconds. The select and timespec waits divide it by 1000, giving 10 seconds, so a value
// under 1000 would turn those waits into instant polls.
constexpr int kGuardMs = 10000;  // hang guard only

// 81 is the character major number Linux assigns to video4linux. Type, major and minor must all
// match, so another device node does not pass.
bool isVideoNode(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 81 && minor(st.st_rdev) == kMinor;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dev->stopFrames();  // frames only on demand
        fd = open(kPath, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // A test that closes fd itself sets it to -1 so that it is not closed twice here.
        if (fd >= 0) close(fd);
        // Catches a descriptor that a test, or the model's own bookkeeping, left open. The device
        // member still exists at this point because members are destroyed after TearDown.
        EXPECT_EQ(dev->openHandles(), 0);
    }
    // Two buffers queued, streaming, nothing delivered yet.
    void startStreaming() {
        ASSERT_EQ(reqbufs(fd, 2), 0);
        ASSERT_EQ(qbuf(fd, 0), 0);
        ASSERT_EQ(qbuf(fd, 1), 0);
        ASSERT_EQ(stream(fd, true), 0);
    }
    // Asks without waiting: 0 means nothing to report and -1 that poll itself failed. POLLERR and
    // POLLHUP can come back without being requested.
    short pollNow(short events) {
        pollfd p{fd, events, 0};
        return poll(&p, 1, 0) < 0 ? -1 : p.revents;
    }

    // Constructed before SetUp runs, so the path already exists when SetUp opens it.
    v4l2model::ScopedDevice dev{kPath};
    int fd = -1;
};

// --- Identity ----------------------------------------------------------------

TEST_F(Files, EverySpellingOfThePathIsTheDevice) {
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/dev"), 0);
    const int devDir = open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(devDir, 0);
    struct Spelling {
        int dirfd;
        std::string path;
    };
    // The first four are absolute paths needing normalisation, the next two resolve through the
    // chdir above, and the last is looked up relative to an open directory.
    const Spelling spellings[] = {
        {AT_FDCWD, kPath},
        {AT_FDCWD, std::string("/dev//") + kName},
        {AT_FDCWD, std::string("/dev/./") + kName},
        {AT_FDCWD, std::string("/tmp/../dev/") + kName},
        {AT_FDCWD, kName},
        {AT_FDCWD, std::string("./") + kName},
        {devDir, kName},
    };
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.path + (s.dirfd == devDir ? " from a /dev descriptor" : ""));
        struct stat st {};
        ASSERT_EQ(fstatat(s.dirfd, s.path.c_str(), &st, 0), 0);
        EXPECT_TRUE(isVideoNode(st));
        EXPECT_EQ(st.st_uid, geteuid());
        // Not following links must give the same answer, since the node is a device itself and not
        // a symlink to one.
        ASSERT_EQ(fstatat(s.dirfd, s.path.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(isVideoNode(st));
        struct statx sx {};
        // statx returns major and minor as separate fields, so isVideoNode cannot be used on its
        // result.
        ASSERT_EQ(statx(s.dirfd, s.path.c_str(), 0, STATX_BASIC_STATS, &sx), 0);
        EXPECT_TRUE(S_ISCHR(sx.stx_mode));
        EXPECT_EQ(sx.stx_rdev_major, 81u);
        EXPECT_EQ(sx.stx_rdev_minor, kMinor);
        EXPECT_EQ(faccessat(s.dirfd, s.path.c_str(), R_OK | W_OK, 0), 0);
        EXPECT_EQ(faccessat(s.dirfd, s.path.c_str(), X_OK, 0), -1);
        // A capability query through the new descriptor proves that this spelling opens the model,
        // beyond just reporting the right metadata.
        const int other = openat(s.dirfd, s.path.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        v4l2_capability cap{};
        EXPECT_EQ(req(other, VIDIOC_QUERYCAP, &cap), 0);
        close(other);
    }
    close(devDir);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Files, EveryStatEntryPointSaysCharacterDevice) {
    using Probe = std::function<int(struct stat&)>;
    // Wraps each entry point in one signature so that a single loop can check them. The stat64
    // casts rely on both structures having the same layout, as they do in glibc on 64-bit Linux.
    const std::pair<const char*, Probe> probes[] = {
        {"stat", [](struct stat& st) { return stat(kPath, &st); }},
        {"lstat", [](struct stat& st) { return lstat(kPath, &st); }},
        {"stat64",
         [](struct stat& st) { return stat64(kPath, reinterpret_cast<struct stat64*>(&st)); }},
        {"__xstat64",
         [](struct stat& st) {
             return __xstat64(1, kPath, reinterpret_cast<struct stat64*>(&st));
         }},
        {"fstat", [this](struct stat& st) { return fstat(fd, &st); }},
        {"__fxstat", [this](struct stat& st) { return __fxstat(1, fd, &st); }},
        {"fstatat AT_EMPTY_PATH",
         [this](struct stat& st) { return fstatat(fd, "", &st, AT_EMPTY_PATH); }},
    };
    for (const auto& [name, probe] : probes) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(probe(st), 0);
        EXPECT_TRUE(isVideoNode(st));
    }
    EXPECT_EQ(access(kPath, F_OK), 0);
    EXPECT_EQ(euidaccess(kPath, R_OK | W_OK), 0);
    // Other files keep their own identity.
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_EQ(major(st.st_rdev), 1u);
    ASSERT_EQ(stat("/dev", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Differs from the device's name in the last digit alone, so a match on the prefix would be
    // caught here.
    EXPECT_EQ(stat("/dev/video-model-files8", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, DirectoryListingAndSysfsNameTheDevice) {
    DIR* d = opendir("/dev");
    ASSERT_NE(d, nullptr);
    // Counted instead of flagged, so that a name listed twice fails as well as one left out.
    int seen = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, kName) == 0) {
            ++seen;
            EXPECT_EQ(e->d_type, DT_CHR);
        }
    }
    closedir(d);
    EXPECT_EQ(seen, 1);

    char resolved[PATH_MAX];
    ASSERT_NE(realpath("/dev//./video-model-files7", resolved), nullptr);
    EXPECT_STREQ(resolved, kPath);

    // What tools read to learn the node's kind.
    FILE* f = fopen("/sys/dev/char/81:7/uevent", "r");
    ASSERT_NE(f, nullptr);
    char text[256] = {};
    // Reading one byte less than the zeroed buffer holds keeps a terminator for strstr.
    EXPECT_GT(fread(text, 1, sizeof text - 1, f), 0u);
    fclose(f);
    EXPECT_NE(std::strstr(text, "DEVNAME=video-model-files7\n"), nullptr);
    const int name = open("/sys/class/video4linux/video-model-files7/name", O_RDONLY);
    ASSERT_GE(name, 0);
    ASSERT_GT(read(name, text, sizeof text - 1), 0);
    close(name);
    // The buffer still holds the tail of the uevent text, so just the card name and its newline
    // are compared: a card of 5 characters compares 6 bytes.
    EXPECT_EQ(std::string(text, std::strlen(dev->config().card.c_str()) + 1),
              dev->config().card + "\n");
}

TEST_F(Files, AnAbsentDeviceIsNoFile) {
    // The descriptor from SetUp stays open while the path disappears, and TearDown still closes it
    // and expects no handle left.
    dev->update([](v4l2model::Config& c) { c.absent = true; });
    struct stat st {};
    EXPECT_EQ(stat(kPath, &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(access(kPath, F_OK), -1);
    EXPECT_EQ(open(kPath, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// --- Readiness -----------------------------------------------------------------

TEST_F(Files, PollFollowsTheQueueAsVideobuf2Does) {
    // Nothing to wait for yet: an error, but only to a reader.
    EXPECT_EQ(pollNow(POLLIN), POLLERR);
    EXPECT_EQ(pollNow(POLLPRI), 0);
    ASSERT_EQ(reqbufs(fd, 2), 0);
    ASSERT_EQ(stream(fd, true), 0);
    EXPECT_EQ(pollNow(POLLIN), POLLERR);  // streaming, nothing queued yet
    ASSERT_EQ(qbuf(fd, 0), 0);
    // A queued but unfilled buffer is something to wait for, so the error gives way to plain "not
    // ready".
    EXPECT_EQ(pollNow(POLLIN), 0);
    ASSERT_TRUE(dev->deliverFrame());
    EXPECT_EQ(pollNow(POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
    EXPECT_EQ(pollNow(POLLPRI), 0);
    ASSERT_EQ(dqbuf(fd), 0);
    // No buffer is queued now either, yet this is 0 and not POLLERR as before the first qbuf:
    // having queued once since streaming began is enough. Stopping the stream brings the error
    // back.
    EXPECT_EQ(pollNow(POLLIN), 0);
    ASSERT_EQ(stream(fd, false), 0);
    EXPECT_EQ(pollNow(POLLIN), POLLERR);
    dev->disconnect();
    // After an unplug POLLIN is missing although it was asked for, while POLLERR and POLLHUP come
    // unasked.
    EXPECT_EQ(pollNow(POLLIN | POLLPRI), POLLERR | POLLHUP | POLLPRI);
}

TEST_F(Files, SelectAndEpollAgreeWithPoll) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLPRI;
    // A tag that epoll hands back with the event; epollNow checks it.
    ev.data.u64 = 0x5eed;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    auto selectNow = [&](bool& rd, bool& ex) {
        fd_set r, e;
        FD_ZERO(&r);
        FD_ZERO(&e);
        FD_SET(fd, &r);
        FD_SET(fd, &e);
        timeval tv{0, 0};
        // select counts set bits over all its sets, so a descriptor both readable and exceptional
        // would give 2, not 1.
        const int n = select(fd + 1, &r, nullptr, &e, &tv);
        rd = FD_ISSET(fd, &r);
        ex = FD_ISSET(fd, &e);
        return n;
    };
    auto epollNow = [&]() -> uint32_t {
        epoll_event got{};
        const int n = epoll_wait(ep, &got, 1, 0);
        if (n == 1) {
            EXPECT_EQ(got.data.u64, 0x5eedu);
        }
        return n == 1 ? got.events : 0;
    };
    bool rd = false, ex = false;
    // Not streaming: POLLERR, which select counts as readable.
    EXPECT_EQ(selectNow(rd, ex), 1);
    EXPECT_TRUE(rd);
    // epoll reports EPOLLERR even though the registration did not ask for it.
    EXPECT_EQ(epollNow(), EPOLLERR);
    startStreaming();
    EXPECT_EQ(selectNow(rd, ex), 0);
    EXPECT_EQ(epollNow(), 0u);
    ASSERT_TRUE(dev->deliverFrame());
    EXPECT_EQ(selectNow(rd, ex), 1);
    EXPECT_TRUE(rd);
    EXPECT_FALSE(ex);
    EXPECT_EQ(epollNow(), EPOLLIN);
    ASSERT_EQ(dqbuf(fd), 0);
    EXPECT_EQ(epollNow(), 0u);
    close(ep);
}

TEST_F(Files, EdgeTriggeredEpollWakesForEveryFrame) {
    startStreaming();
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    epoll_event got{};
    // Two rounds, because startStreaming queues two buffers and nothing is dequeued in between.
    // The descriptor stays readable throughout, so the second wake-up has to come from the new
    // frame itself.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(dev->deliverFrame());  // the second while the first still waits
        EXPECT_EQ(epoll_wait(ep, &got, 1, kGuardMs), 1);
        EXPECT_EQ(got.events, EPOLLIN);
        EXPECT_EQ(epoll_wait(ep, &got, 1, 0), 0);  // one edge per frame
    }
    close(ep);
}

TEST_F(Files, ABlockedWaitWakesWhenAFrameIsDone) {
    startStreaming();
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    struct Waiter {
        const char* name;
        std::function<bool()> wait;  // true: woke readable
    };
    const Waiter waiters[] = {
        {"poll",
         [&] {
             pollfd p{fd, POLLIN, 0};
             return poll(&p, 1, kGuardMs) == 1 && p.revents == POLLIN;
         }},
        {"select",
         [&] {
             fd_set r;
             FD_ZERO(&r);
             FD_SET(fd, &r);
             timeval tv{kGuardMs / 1000, 0};
             return select(fd + 1, &r, nullptr, nullptr, &tv) == 1 && FD_ISSET(fd, &r);
         }},
        {"ppoll",
         [&] {
             pollfd p{fd, POLLIN, 0};
             timespec ts{kGuardMs / 1000, 0};
             return ppoll(&p, 1, &ts, nullptr) == 1 && p.revents == POLLIN;
         }},
        {"pselect",
         [&] {
             fd_set r;
             FD_ZERO(&r);
             FD_SET(fd, &r);
             timespec ts{kGuardMs / 1000, 0};
             return pselect(fd + 1, &r, nullptr, nullptr, &ts, nullptr) == 1 && FD_ISSET(fd, &r);
         }},
        {"epoll",
         [&] {
             epoll_event got{};
             return epoll_wait(ep, &got, 1, kGuardMs) == 1 && got.events == EPOLLIN;
         }},
        {"epoll_pwait",
         [&] {
             epoll_event got{};
             return epoll_pwait(ep, &got, 1, kGuardMs, nullptr) == 1 && got.events == EPOLLIN;
         }},
        // The kernel alone, as a program that bypasses libc would see it.
        {"raw ppoll",
         [&] {
             pollfd p{fd, POLLIN, 0};
             timespec ts{kGuardMs / 1000, 0};
             // The last argument is the size in bytes of the kernel's signal set. With glibc's
             // _NSIG of 65 the integer division gives 8, which is 64 signals. Just the POLLIN bit
             // is tested here, where the libc poll above demands an exact match.
             return syscall(SYS_ppoll, &p, 1, &ts, nullptr, _NSIG / 8) == 1 && (p.revents & POLLIN);
         }},
    };
    for (const Waiter& w : waiters) {
        SCOPED_TRACE(w.name);
        bool woke = false;
        std::thread t([&] { woke = w.wait(); });
        // Gives the waiter time to block first. If it is late it finds the frame already done and
        // still succeeds, so a slow machine does not fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(dev->deliverFrame());
        // Joining before woke is read makes the thread's write visible here.
        t.join();
        EXPECT_TRUE(woke);
        ASSERT_EQ(dqbuf(fd), 0);
        // dqbuf's result does not say which buffer came back, so both are tried: the one still
        // queued is refused and the dequeued one accepted. This keeps two buffers queued for the
        // next round's frame.
        ASSERT_EQ(qbuf(fd, 0) == 0 || qbuf(fd, 1) == 0, true);
    }
    close(ep);
}

// --- Descriptors -----------------------------------------------------------------

TEST_F(Files, CopiesOfADescriptorAreOneOpenFile) {
    struct Copy {
        const char* name;
        std::function<int(int)> make;
    };
    // dup2 and dup3 aim at fixed numbers well above those normally in use, while the fcntl forms
    // take the lowest free number from 100 up.
    const Copy copies[] = {
        {"dup", [](int f) { return dup(f); }},
        {"dup2", [](int f) { return dup2(f, 200); }},
        {"dup3", [](int f) { return dup3(f, 201, O_CLOEXEC); }},
        {"F_DUPFD", [](int f) { return fcntl(f, F_DUPFD, 100); }},
        {"F_DUPFD_CLOEXEC", [](int f) { return fcntl(f, F_DUPFD_CLOEXEC, 100); }},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.name);
        // The previous round closed the original, so each later round starts from a fresh open
        // file.
        if (fd < 0) fd = open(kPath, O_RDWR);
        ASSERT_GE(fd, 0);
        const int copy = c.make(fd);
        ASSERT_GE(copy, 0);
        // The copy may stream the queue the original set up.
        ASSERT_EQ(reqbufs(fd, 2), 0);
        ASSERT_EQ(qbuf(copy, 0), 0);
        ASSERT_EQ(stream(copy, true), 0);
        // Closing one copy leaves the other (and the queue) working.
        close(fd);
        fd = -1;
        EXPECT_TRUE(dev->streaming());
        ASSERT_TRUE(dev->deliverFrame());
        EXPECT_EQ(dqbuf(copy), 0);
        EXPECT_EQ(dev->openHandles(), 1);
        // The last one releases it.
        close(copy);
        EXPECT_FALSE(dev->streaming());
        // The last close must undo everything the round set up, or the next round's reqbufs would
        // meet a leftover queue.
        EXPECT_EQ(dev->bufferCount(), 0u);
        EXPECT_EQ(dev->openHandles(), 0);
    }
}

TEST_F(Files, Dup2OverADescriptorClosesItsFile) {
    const int other = open(kPath, O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(reqbufs(other, 2), 0);  // `other` owns the queue
    ASSERT_EQ(dup2(fd, other), other);
    // Its open file went with it: the queue is free, `other` is `fd` now.
    EXPECT_EQ(dev->bufferCount(), 0u);
    // Two descriptors are open but the count is 1: it counts open files, not descriptor numbers.
    EXPECT_EQ(dev->openHandles(), 1);
    ASSERT_EQ(reqbufs(other, 2), 0);
    // Queuing through fd a buffer requested through other shows that both act as the same queue
    // owner.
    EXPECT_EQ(qbuf(fd, 0), 0);
    close(other);
}

TEST_F(Files, NonBlockingFollowsTheOpenFile) {
    const int copy = dup(fd);
    ASSERT_GE(copy, 0);
    // The mask drops other bits that F_GETFL may return, such as O_LARGEFILE.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
    ASSERT_EQ(fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    startStreaming();
    // Buffers are queued but no frame has come, so the flag set through the copy makes the
    // original return at once.
    EXPECT_EQ(dqbuf(fd), EAGAIN);
    int off = 0;
    // FIONBIO with zero clears O_NONBLOCK, this time through the original, and the copy must then
    // block.
    ASSERT_EQ(ioctl(fd, FIONBIO, &off), 0);
    // Delivery needs its own thread because this one is about to block in dqbuf.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dev->deliverFrame();
    });
    EXPECT_EQ(dqbuf(copy), 0);  // blocked until the frame came
    t.join();
    close(copy);
}

TEST_F(Files, ClosingEveryDescriptorLeavesTheDeviceItsOwn) {
    // As a program that closes all it does not know (a child before exec);
    // only sockets here, so the test harness keeps its own files.
    startStreaming();
    int closed = 0;
    // Starts at 3 to leave standard input, output and error alone.
    for (int other = 3; other < 1024; ++other) {
        struct stat st {};
        if (other == fd || fstat(other, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        EXPECT_EQ(close(other), 0);
        ++closed;
    }
    EXPECT_GE(closed, 2);  // the device's end of the pair, and its own copy of ours
    // What the kernel itself says of the descriptor.
    auto kernelSays = [&] {
        // Goes round libc's poll, so the answer rests on the kernel's own view of the descriptor.
        // It must turn readable with the frame and quiet again after the dequeue, even with the
        // sockets above closed.
        pollfd p{fd, POLLIN, 0};
        timespec now{0, 0};
        return syscall(SYS_ppoll, &p, 1, &now, nullptr, _NSIG / 8) < 0 ? -1 : p.revents;
    };
    ASSERT_TRUE(dev->deliverFrame());
    EXPECT_EQ(kernelSays(), POLLIN);
    EXPECT_EQ(dqbuf(fd), 0);
    EXPECT_EQ(kernelSays(), 0);
}

// Frames travel through the buffer queue here; V4L2 answers EINVAL for a device without read and
// write I/O.
TEST_F(Files, ReadAndWriteAreRefused) {
    char b[16];
    EXPECT_EQ(read(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
