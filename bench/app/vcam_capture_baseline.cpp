// Captures the virtual camera for a given time the way the service does
// (GREY 1280x800, twelve user-pointer buffers, blocking dequeue) and touches
// nothing: what is left is the camera's own cost. Prints one line:
//   frames=N seconds=S cpu_ms=C rss_kib=R
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Repeats the call while a signal interrupts it, so that EINTR during a blocking dequeue does not
// end the run. Any other failure returns -1 with errno still set for perror.
int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do {
        r = ioctl(fd, req, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// The buffers come from aligned_alloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Skips the six characters of "VmRSS:"; atol then passes over the blanks and stops at the unit.
// Gives -1 when no such line exists.
long rssKib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// User plus system time of the whole process: 1 s and 250000 us give 1250 ms.
double cpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int fd = open("/dev/video0", O_RDWR);
    if (fd < 0) {
        std::perror("/dev/video0");
        return 1;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 1280;
    fmt.fmt.pix.height = 800;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
    v4l2_requestbuffers req{};
    req.count = 12;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    // The format has to be set first; the driver writes sizeimage and the granted count back into
    // these structs, and both are used below.
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || xioctl(fd, VIDIOC_REQBUFS, &req) != 0) {
        std::perror("set-up");
        return 1;
    }
    const size_t page = static_cast<size_t>(getpagesize());
    // Rounded up to whole pages, as aligned_alloc wants a multiple of the alignment: with
    // 4096-byte pages, 1024000 bytes stay 250 pages, one byte more makes 251.
    const size_t size = (fmt.fmt.pix.sizeimage + page - 1) / page * page;
    std::unique_ptr<void, FreeDeleter> mem[12];
    auto queue = [&](uint32_t i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        b.index = i;
        b.m.userptr = reinterpret_cast<unsigned long>(mem[i].get());
        b.length = static_cast<uint32_t>(size);
        return xioctl(fd, VIDIOC_QBUF, &b) == 0;
    };
    for (uint32_t i = 0; i < req.count; ++i) {
        mem[i].reset(std::aligned_alloc(page, size));
        if (!mem[i] || !queue(i)) {
            std::perror("buffers");
            return 1;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        std::perror("STREAMON");
        return 1;
    }
    // Counted from the first frame, as the service's own report is.
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    // This frame only starts the clock and is not in the count, so frames / seconds is a true
    // rate.
    if (xioctl(fd, VIDIOC_DQBUF, &b) != 0 || !queue(b.index)) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuMs();
    long frames = 0;
    for (;;) {
        // The dequeue filled the struct in, so it is cleared and its request fields set again.
        b = v4l2_buffer{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        if (xioctl(fd, VIDIOC_DQBUF, &b) != 0 || !queue(b.index)) {
            std::perror("capture");
            return 1;
        }
        ++frames;
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Checked only after a frame, so the run can overshoot; the time printed is the measured
        // one.
        if (t >= seconds) {
            std::printf("frames=%ld seconds=%.3f cpu_ms=%.1f rss_kib=%ld\n", frames, t,
                        cpuMs() - cpu0, rssKib());
            break;
        }
    }
    // Streaming stops before mem is freed on return, while the driver may still hold queued
    // buffers.
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    close(fd);
    return 0;
}
