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

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "v4l2model/v4l2model.h"

namespace {

int xi(int fd, unsigned long req, void* arg) { return ioctl(fd, req, arg); }

int reqbufs(int fd, uint32_t n) {
    v4l2_requestbuffers r{};
    r.count = n;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    return xi(fd, VIDIOC_REQBUFS, &r) == 0 ? 0 : errno;
}

int setCtrl(int fd, uint32_t id, int32_t v) {
    v4l2_control c{id, v};
    return xi(fd, VIDIOC_S_CTRL, &c) == 0 ? 0 : errno;
}

int32_t getCtrl(int fd, uint32_t id) {
    v4l2_control c{id, 0};
    EXPECT_EQ(xi(fd, VIDIOC_G_CTRL, &c), 0);
    return c.value;
}

int setWidth(int fd, uint32_t width) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(xi(fd, VIDIOC_G_FMT, &f), 0);
    f.fmt.pix.width = width;
    f.fmt.pix.height = width * 5 / 8;
    return xi(fd, VIDIOC_S_FMT, &f) == 0 ? 0 : errno;
}

int setFps(int fd, uint32_t fps) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {1, fps};
    return xi(fd, VIDIOC_S_PARM, &p) == 0 ? 0 : errno;
}

uint32_t fps(int fd) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(xi(fd, VIDIOC_G_PARM, &p), 0);
    return p.parm.capture.timeperframe.denominator / p.parm.capture.timeperframe.numerator;
}

uint32_t width(int fd) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(xi(fd, VIDIOC_G_FMT, &f), 0);
    return f.fmt.pix.width;
}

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

    std::string m_strDir, m_strState;
};

TEST_F(Shared, SettingsAndTheQueueOwnerAreOneDevice) {
    v4l2model::ScopedDevice a("/dev/video-shared-a", config());
    v4l2model::ScopedDevice b("/dev/video-shared-b", config());
    const int fa = open(a.path().c_str(), O_RDWR);
    const int fb = open(b.path().c_str(), O_RDWR);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);

    const uint64_t before = a->settingsChanges();
    ASSERT_EQ(setCtrl(fb, V4L2_CID_GAIN, 32), 0);
    EXPECT_EQ(getCtrl(fa, V4L2_CID_GAIN), 32);
    EXPECT_NE(a->settingsChanges(), before);  // what the picture follows
    ASSERT_EQ(setWidth(fa, 640), 0);
    EXPECT_EQ(width(fb), 640u);
    ASSERT_EQ(setFps(fb, 30), 0);
    EXPECT_EQ(fps(fa), 30u);

    // Buffers held elsewhere: the queue and the format are busy.
    ASSERT_EQ(reqbufs(fa, 2), 0);
    EXPECT_EQ(reqbufs(fb, 2), EBUSY);
    EXPECT_EQ(setWidth(fb, 1280), EBUSY);
    EXPECT_EQ(setCtrl(fb, V4L2_CID_GAIN, 48), 0);  // controls stay free
    EXPECT_EQ(getCtrl(fa, V4L2_CID_GAIN), 48);
    // Letting go (here by closing) frees it for the other.
    close(fa);
    EXPECT_EQ(reqbufs(fb, 2), 0);
    close(fb);
}

TEST_F(Shared, AKilledOwnerLeavesTheQueueFree) {
    v4l2model::ScopedDevice b("/dev/video-shared-b", config());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: takes the queue and waits to be killed.
        auto dev = v4l2model::addDevice("/dev/video-shared-c", config());
        const int fd = open("/dev/video-shared-c", O_RDWR);
        const char ok = (fd >= 0 && reqbufs(fd, 2) == 0) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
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
        std::function<void(const std::string&)> prepare;
        bool shared;  // the two devices still see one state
    };
    const Case cases[] = {
        {"none yet", [](const std::string&) {}, true},
        {"short garbage",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             (void)!write(fd, "stale", 5);
             close(fd);
         },
         true},
        {"right size, never set up",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             // As large as a real one: the size alone does not make it one.
             v4l2model::Config c;
             c.sharedState = p + ".probe";
             { v4l2model::ScopedDevice probe("/dev/video-shared-probe", c); }
             struct stat st {};
             ASSERT_EQ(stat(c.sharedState.c_str(), &st), 0);
             ::unlink(c.sharedState.c_str());
             ASSERT_EQ(ftruncate(fd, st.st_size), 0);
             close(fd);
         },
         true},
        {"readable by others",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
             fchmod(fd, 0644);
             close(fd);
         },
         true},
        {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, false},
    };
    // Another user's file (only root can make one here) is not ours to use.
    const bool root = geteuid() == 0;
    const mode_t mask = umask(0);  // the file is private whatever the umask
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (root) {
        all.push_back({"another user's",
                       [](const std::string& p) {
                           const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
                           EXPECT_EQ(fchown(fd, 65534, 65534), 0);
                           close(fd);
                       },
                       false});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        c.prepare(m_strState);
        {
            v4l2model::ScopedDevice a("/dev/video-shared-a", config());
            v4l2model::ScopedDevice b("/dev/video-shared-b", config());
            const int fa = open(a.path().c_str(), O_RDWR);
            const int fb = open(b.path().c_str(), O_RDWR);
            ASSERT_GE(fa, 0);
            ASSERT_GE(fb, 0);
            ASSERT_EQ(setCtrl(fa, V4L2_CID_GAIN, 100), 0);
            EXPECT_EQ(getCtrl(fb, V4L2_CID_GAIN) == 100, c.shared);
            close(fa);
            close(fb);
        }
        struct stat st {};
        if (c.shared) {
            ASSERT_EQ(stat(m_strState.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        ::unlink(m_strState.c_str());
        ::rmdir(m_strState.c_str());
    }
    umask(mask);
}

}  // namespace
