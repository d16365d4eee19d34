// Devices that share a state file behave as one device seen from several
// processes: two devices in this process stand for two processes (each has
// its own open state file and lock), a forked child for one that dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model_util.h"
#include "shared_file.h"
#include "v4l2model/v4l2model.h"

using namespace modeltest;

namespace {

int32_t getCtrl(int fd, uint32_t id) {
    v4l2_control c{id, 0};
    EXPECT_EQ(req(fd, VIDIOC_G_CTRL, &c), 0);
    return c.value;
}

int setWidth(int fd, uint32_t width) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(req(fd, VIDIOC_G_FMT, &f), 0);
    f.fmt.pix.width = width;
    f.fmt.pix.height = width * 5 / 8;
    return req(fd, VIDIOC_S_FMT, &f);
}

int setFps(int fd, uint32_t fps) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {1, fps};
    return req(fd, VIDIOC_S_PARM, &p);
}

uint32_t fps(int fd) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(req(fd, VIDIOC_G_PARM, &p), 0);
    return p.parm.capture.timeperframe.denominator / p.parm.capture.timeperframe.numerator;
}

uint32_t width(int fd) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(req(fd, VIDIOC_G_FMT, &f), 0);
    return f.fmt.pix.width;
}

using v4l2model::statefile::Record;

// Another process that takes something (`take` true: it has it) and holds
// it until killed; -1 when it could not.
pid_t holdingChild(const std::function<bool()>& take) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const char ok = take() ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    const bool held = child > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (child > 0 && !held) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return held ? child : -1;
}

Record readRecord(const std::string& path) {
    Record r{};
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    close(fd);
    return r;
}

void writeRecord(const std::string& path, const Record& r) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    close(fd);
}

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}
size_t lines(const std::string& s) { return occurrences(s, "\n"); }

// A device on the fixture's state file with a descriptor open on it, as a
// process has it. The descriptor closes on the way out, before the device
// goes, unless the test let go earlier by close().
struct OpenDevice {
    OpenDevice(const std::string& path, const v4l2model::Config& cfg)
        : dev(path, cfg), fd(open(dev.path().c_str(), O_RDWR)) {}
    ~OpenDevice() { close(); }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    v4l2model::ScopedDevice dev;
    int fd;
};

class Shared : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/v4l2model-shared-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_strDir = dir;
        m_strState = m_strDir + "/state";
    }
    void TearDown() override {
        ::unlink(m_strState.c_str());
        ::rmdir(m_strDir.c_str());
    }
    v4l2model::Config config() const {
        v4l2model::Config c;
        c.sharedState = m_strState;
        return c;
    }
    // The two devices the tests share the file between, as two processes.
    OpenDevice deviceA() const { return OpenDevice("/dev/video-shared-a", config()); }
    OpenDevice deviceB() const { return OpenDevice("/dev/video-shared-b", config()); }

    std::string m_strDir, m_strState;
};

TEST_F(Shared, SettingsAndTheQueueOwnerAreOneDevice) {
    OpenDevice a = deviceA();
    OpenDevice b = deviceB();
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);

    const uint64_t before = a.dev->settingsChanges();
    ASSERT_EQ(setCtrl(b.fd, V4L2_CID_GAIN, 32), 0);
    EXPECT_EQ(getCtrl(a.fd, V4L2_CID_GAIN), 32);
    EXPECT_NE(a.dev->settingsChanges(), before);  // what the picture follows
    ASSERT_EQ(setWidth(a.fd, 640), 0);
    EXPECT_EQ(width(b.fd), 640u);
    ASSERT_EQ(setFps(b.fd, 30), 0);
    EXPECT_EQ(fps(a.fd), 30u);

    // Buffers held elsewhere: the queue and the format are busy.
    ASSERT_EQ(reqbufs(a.fd, 2), 0);
    EXPECT_EQ(reqbufs(b.fd, 2), EBUSY);
    EXPECT_EQ(setWidth(b.fd, 1280), EBUSY);
    EXPECT_EQ(setCtrl(b.fd, V4L2_CID_GAIN, 48), 0);  // controls stay free
    EXPECT_EQ(getCtrl(a.fd, V4L2_CID_GAIN), 48);
    // Letting go (here by closing) frees it for the other.
    a.close();
    EXPECT_EQ(reqbufs(b.fd, 2), 0);
}

TEST_F(Shared, AKilledOwnerLeavesTheQueueFree) {
    v4l2model::ScopedDevice b("/dev/video-shared-b", config());
    // The other process: takes the queue and waits to be killed.
    const pid_t child = holdingChild([this] {
        auto dev = v4l2model::addDevice("/dev/video-shared-c", config());
        const int fd = open("/dev/video-shared-c", O_RDWR);
        return fd >= 0 && reqbufs(fd, 2) == 0;
    });
    ASSERT_GT(child, 0);
    const int fb = open(b.path().c_str(), O_RDWR);
    ASSERT_GE(fb, 0);
    EXPECT_EQ(reqbufs(fb, 2), EBUSY);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(reqbufs(fb, 2), 0);
    close(fb);
}

TEST_F(Shared, AStaleOrForeignStateFileIsNeverTrusted) {
    struct Case {
        const char* name;
        std::function<void(const std::string& state, const std::string& dir)> prepare;
        bool shared;   // the two devices still see one state
        size_t lines;  // said on stderr (each refusing device says one)
    };
    auto file = [](const std::string& p, mode_t mode, const std::string& bytes) {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT, mode);
        ASSERT_GE(fd, 0);
        fchmod(fd, mode);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    };
    std::vector<Case> cases = {
        {"none yet", [](const std::string&, const std::string&) {}, true, 0},
        {"short garbage", [&](const std::string& p, const std::string&) { file(p, 0600, "stale"); },
         true, 0},
        {"right size, never set up",
         [&](const std::string& p, const std::string&) {
             // As large as a real one: the size alone does not make it one.
             file(p, 0600, std::string(sizeof(Record), '\0'));
         },
         true, 0},
        {"an older layout with its lock word scribbled over",
         [&](const std::string& p, const std::string&) {
             std::string old(1104, '\xff');  // layout 2 kept a process-shared mutex at 32
             const uint32_t head[2] = {v4l2model::statefile::kMagic, 2};
             old.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
             file(p, 0600, old);
         },
         true, 0},
        {"readable by others", [&](const std::string& p, const std::string&) { file(p, 0644, ""); },
         true, 0},
        {"a directory", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); },
         false, 2},
        {"a symbolic link to a file of ours",
         [&](const std::string& p, const std::string& d) {
             file(d + "/elsewhere", 0600, "");
             ASSERT_EQ(symlink((d + "/elsewhere").c_str(), p.c_str()), 0);
         },
         false, 2},
        {"in a directory others can write",
         [](const std::string&, const std::string& d) { chmod(d.c_str(), 01777); }, false, 2},
    };
    // Another user's file or directory: only root can make one here.
    if (geteuid() == 0) {
        cases.push_back({"another user's file",
                         [&](const std::string& p, const std::string&) {
                             file(p, 0600, "");
                             EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
                         },
                         false, 2});
        cases.push_back({"in another user's directory",
                         [](const std::string&, const std::string& d) {
                             EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
                         },
                         false, 2});
    } else {
        std::printf("[  SKIPPED ] another user's file and directory: only root can make them\n");
    }
    const mode_t mask = umask(0);  // the file is private whatever the umask
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(m_strState, m_strDir);
        testing::internal::CaptureStderr();
        {
            OpenDevice a = deviceA();
            OpenDevice b = deviceB();
            EXPECT_GE(a.fd, 0);
            EXPECT_GE(b.fd, 0);
            EXPECT_EQ(setCtrl(a.fd, V4L2_CID_GAIN, 100), 0);
            EXPECT_EQ(getCtrl(b.fd, V4L2_CID_GAIN) == 100, c.shared);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines(err), c.lines) << err;
        struct stat st {};
        if (c.shared) {
            EXPECT_EQ(lstat(m_strState.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        ASSERT_EQ(chown(m_strDir.c_str(), geteuid(), getegid()), 0);
        chmod(m_strDir.c_str(), 0700);
        ::unlink(m_strState.c_str());
        ::rmdir(m_strState.c_str());
        ::unlink((m_strDir + "/elsewhere").c_str());
    }
    umask(mask);
}

// A record changed under running devices (another program, a user with an
// editor, a file system filling up): whatever it holds, each device goes on
// with sound settings, at worst the defaults with one line, and the record is
// made whole again for the others.
TEST_F(Shared, ABadRecordInTheLiveFileGivesTheDefaultsAndOneLine) {
    struct Case {
        const char* name;
        std::function<void(Record&)> spoil;
        bool cut = false;  // the file cut short instead
    };
    const Case cases[] = {
        {"a control count of 100,000", [](Record& r) { r.m_u32ControlCount = 100000; }},
        {"a menu value past its items",
         [](Record& r) {
             for (auto& k : r.m_grControls)
                 if (k.m_u32Id == V4L2_CID_EXPOSURE_AUTO) k.m_i64Value = 9;
         }},
        {"a control id it does not have",
         [](Record& r) { r.m_grControls[0].m_u32Id = 0x00981234; }},
        {"a frame interval of 0/0",
         [](Record& r) {
             r.m_fractInterval = {0, 0};
         }},
        {"100,000 frames a second",
         [](Record& r) {
             r.m_fractInterval = {1, 100000};
         }},
        {"a format it does not offer",
         [](Record& r) {
             r.m_fmt.width = r.m_fmt.height = r.m_fmt.bytesperline = 99999;
             r.m_fmt.sizeimage = 0xffffffff;
         }},
        {"a size that does not match its format", [](Record& r) { r.m_fmt.sizeimage *= 64; }},
        {"a crop rectangle far outside", [](Record& r) { r.m_rectCrop.left = -100000; }},
        {"another header", [](Record& r) { r.m_u32Magic = 0; }},
        {"cut short", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_strState.c_str());
        OpenDevice a = deviceA();
        OpenDevice b = deviceB();
        ASSERT_GE(a.fd, 0);
        ASSERT_GE(b.fd, 0);
        ASSERT_EQ(setCtrl(a.fd, V4L2_CID_GAIN, 100), 0);
        ASSERT_EQ(setFps(a.fd, 30), 0);
        ASSERT_EQ(reqbufs(a.fd, 2), 0);
        if (c.cut) {
            ASSERT_EQ(truncate(m_strState.c_str(), 16), 0);
        } else {
            Record r = readRecord(m_strState);
            c.spoil(r);
            ++r.m_u64Generation;  // as a writer would: the per-frame path looks
            writeRecord(m_strState, r);
        }
        testing::internal::CaptureStderr();
        // A per-frame request reads it first, then a setting request; the
        // other device finds the record whole again.
        v4l2_buffer qb{};
        qb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        qb.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(req(a.fd, VIDIOC_QUERYBUF, &qb), 0);
        EXPECT_EQ(getCtrl(a.fd, V4L2_CID_GAIN), 16);
        EXPECT_EQ(fps(a.fd), 60u);
        EXPECT_EQ(getCtrl(b.fd, V4L2_CID_GAIN), 16);
        EXPECT_EQ(fps(b.fd), 60u);
        EXPECT_EQ(width(b.fd), 1280u);
        EXPECT_EQ(reqbufs(b.fd, 2), EBUSY);  // the queue is still a's
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines(err), 1u) << err;
        EXPECT_NE(err.find("the device is back at its defaults"), std::string::npos) << err;
        const Record after = readRecord(m_strState);
        EXPECT_EQ(after.m_u32Magic, v4l2model::statefile::kMagic);
        EXPECT_LE(after.m_u32ControlCount, v4l2model::statefile::kMaxControls);
        // Settings work on from there.
        EXPECT_EQ(setCtrl(b.fd, V4L2_CID_GAIN, 40), 0);
        EXPECT_EQ(getCtrl(a.fd, V4L2_CID_GAIN), 40);
    }
}

// A process stopped or hung while it holds the file's lock (here a child that
// takes it and waits): a running device and a new one each wait a bounded
// time, say so once, and go on as this process's own.
TEST_F(Shared, ALockHeldTooLongIsLeftWithOneLine) {
    OpenDevice a = deviceA();
    ASSERT_GE(a.fd, 0);
    ASSERT_EQ(setCtrl(a.fd, V4L2_CID_GAIN, 100), 0);
    const pid_t child = holdingChild([&] {
        const int fd = open(m_strState.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = v4l2model::statefile::kLockByte;
        fl.l_len = 1;
        return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
    });
    ASSERT_GT(child, 0);

    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(setCtrl(a.fd, V4L2_CID_GAIN, 50), 0);
    {
        OpenDevice b = deviceB();
        EXPECT_GE(b.fd, 0);
        EXPECT_EQ(setCtrl(b.fd, V4L2_CID_GAIN, 77), 0);
        EXPECT_EQ(getCtrl(a.fd, V4L2_CID_GAIN), 50);  // two devices now
        EXPECT_EQ(reqbufs(b.fd, 2), 0);
    }
    EXPECT_EQ(reqbufs(a.fd, 2), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // hang guard
    EXPECT_EQ(lines(err), 2u) << err;
    EXPECT_EQ(occurrences(err, "held by another process"), 2u) << err;
}

// A program started with standard input, output and error closed: the
// state file and the device's own descriptors stay out of 0, 1 and 2, so
// what it writes there never lands in them, and the device works.
TEST_F(Shared, ClosedStandardDescriptorsAreNotTaken) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(1);
        close(2);
        char ok = 1;
        {
            auto dev = v4l2model::addDevice("/dev/video-shared-c", config());
            const int fd = open("/dev/video-shared-c", O_RDWR);  // the program's: 0
            ok &= fd == 0;
            ok &= fcntl(1, F_GETFD) == -1 && fcntl(2, F_GETFD) == -1;
            ok &= setCtrl(fd, V4L2_CID_GAIN, 33) == 0 && reqbufs(fd, 2) == 0;
            ok &= fcntl(1, F_GETFD) == -1 && fcntl(2, F_GETFD) == -1;
            ok &= write(1, "lost\n", 5) == -1;
            close(fd);
            v4l2model::removeDevice("/dev/video-shared-c");
        }
        (void)!write(result[1], &ok, 1);
        _exit(0);
    }
    close(result[1]);
    char ok = 0;
    EXPECT_EQ(read(result[0], &ok, 1), 1);
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ok, 1);
    // What it left is a sound record.
    OpenDevice a = deviceA();
    ASSERT_GE(a.fd, 0);
    EXPECT_EQ(getCtrl(a.fd, V4L2_CID_GAIN), 33);
}

// The default place: the runtime directory when only the user can write
// it, else a 0700 directory of the user's own in /dev/shm.
TEST_F(Shared, TheDefaultPlaceIsTheUsersAlone) {
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = was != nullptr ? was : "";
    const std::string name = "/tavrel-vcam-" + std::to_string(geteuid()) + "-dev-video9.state";
    ASSERT_EQ(chmod(m_strDir.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", m_strDir.c_str(), 1);
    EXPECT_EQ(v4l2model::defaultSharedStatePath("/dev/video9"), m_strDir + name);
    ASSERT_EQ(chmod(m_strDir.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    const std::string path = v4l2model::defaultSharedStatePath("/dev/video9");
    const std::string err = testing::internal::GetCapturedStderr();
    struct stat st {};
    if (stat("/dev/shm", &st) != 0) {
        // A bare root without it: nowhere safe, so no path (a private device).
        EXPECT_EQ(path, "");
        EXPECT_EQ(lines(err), 2u) << err;
    } else {
        EXPECT_EQ(lines(err), 1u) << err;
        const std::string dir = "/dev/shm/tavrel-vcam-" + std::to_string(geteuid());
        EXPECT_EQ(path, dir + name);
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (was != nullptr) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
