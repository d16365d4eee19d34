// A capture program that goes through Debian's libv4l2 (its v4l2_* calls
// only), run with the virtual camera preloaded: opens /dev/video0, streams
// 30 frames by MMAP at 320x200, sets a control on libv4l2's scale, closes;
// then reads 3 frames with v4l2_read (read I/O emulated, as libv4l2 does);
// then, as VLC does, loads libv4l2 by name and opens the camera through
// what dlsym finds on that handle.
// Prints what failed and exits non-zero, or "libv4l2: 30 frames, 3 read, loaded".
#include <dlfcn.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Returns 1 so that main can report and leave in one statement. The text comes from errno, so call
// it straight after the failing call, before anything else can change errno.
int failed(const char* what) {
    std::printf("libv4l2: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// Repeats a request that a signal interrupted. Any other failure comes back as -1 with errno
// untouched, ready for failed().
int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do {
        r = v4l2_ioctl(fd, req, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace

int main() {
    const int fd = v4l2_open("/dev/video0", O_RDWR);
    if (fd < 0) return failed("v4l2_open");
    // The descriptor is already known to libv4l2 from v4l2_open, so registering it again has to
    // give back the same number.
    if (v4l2_fd_open(fd, 0) != fd) return failed("v4l2_fd_open");
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return failed("VIDIOC_QUERYCAP");
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 320;
    f.fmt.pix.height = 200;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
    // S_FMT may succeed with another size than the one asked for. That isn't checked here; the
    // bytesused test in the frame loop catches it.
    if (xioctl(fd, VIDIOC_S_FMT, &f) != 0) return failed("VIDIOC_S_FMT");
    // The full range of libv4l2's scale is the control's maximum.
    if (v4l2_set_control(fd, V4L2_CID_GAIN, 65535) != 0) return failed("v4l2_set_control");
    // The top of the scale survives the round trip exactly, whereas a value in between may be
    // rounded to one of the control's own steps.
    if (v4l2_get_control(fd, V4L2_CID_GAIN) != 65535) return failed("v4l2_get_control");
    v4l2_requestbuffers rb{};
    rb.count = 4;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &rb) != 0 || rb.count == 0) return failed("VIDIOC_REQBUFS");
    // Address and length of each mapping, since v4l2_munmap needs both.
    std::vector<std::pair<void*, size_t>> maps;
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        // Fills in b.length and b.m.offset, which the mapping below needs.
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return failed("VIDIOC_QUERYBUF");
        void* p = v4l2_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED) return failed("v4l2_mmap");
        maps.emplace_back(p, b.length);
        if (xioctl(fd, VIDIOC_QBUF, &b) != 0) return failed("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) return failed("VIDIOC_STREAMON");
    long last = -1;
    for (int n = 0; n < 30; ++n) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &b) != 0) return failed("VIDIOC_DQBUF");
        // Sequence numbers must rise but may skip, so a dropped frame is no failure. GREY has one
        // byte a pixel, which makes 320 * 200 = 64000 bytes.
        if (static_cast<long>(b.sequence) <= last || b.bytesused != 320 * 200) {
            std::printf("libv4l2: frame %d: sequence %u after %ld, %u bytes\n", n, b.sequence, last,
                        b.bytesused);
            return 1;
        }
        last = b.sequence;
        // Without giving the buffer back, the 30 frames would soon use up the few buffers there
        // are.
        if (xioctl(fd, VIDIOC_QBUF, &b) != 0) return failed("VIDIOC_QBUF");
    }
    if (xioctl(fd, VIDIOC_STREAMOFF, &type) != 0) return failed("VIDIOC_STREAMOFF");
    for (auto& [p, n] : maps)
        if (v4l2_munmap(p, n) != 0) return failed("v4l2_munmap");
    const int copy = v4l2_dup(fd);
    if (copy < 0) return failed("v4l2_dup");
    // The duplicate goes first, and the original must still close without error after it.
    if (v4l2_close(copy) != 0 || v4l2_close(fd) != 0) return failed("v4l2_close");

    // No format is set on this descriptor: the reads below expect 64000 bytes, so they rely on the
    // 320x200 GREY format outlasting the first close.
    const int rd = v4l2_open("/dev/video0", O_RDWR);
    if (rd < 0) return failed("v4l2_open again");
    cap = {};
    if (xioctl(rd, VIDIOC_QUERYCAP, &cap) != 0) return failed("VIDIOC_QUERYCAP");
    // The camera's own device_caps lack this bit (vcam_test.cpp compares them exactly), so it
    // shows that libv4l2 is adding its read emulation.
    if ((cap.device_caps & V4L2_CAP_READWRITE) == 0) {
        std::printf("libv4l2: no read I/O offered\n");
        return 1;
    }
    // The 100 spare bytes let a read longer than one frame show up in `got` instead of being cut
    // to the right size.
    std::vector<uint8_t> frame(320 * 200 + 100);
    last = -1;
    for (int n = 0; n < 3; ++n) {
        const ssize_t got = v4l2_read(rd, frame.data(), frame.size());
        if (got < 0) return failed("v4l2_read");
        uint32_t sequence = 0;  // the device's frame header leads each frame
        // v4l2_read returns no v4l2_buffer, so the sequence number has to come out of the picture
        // bytes. memcpy avoids reading a byte array through a uint32_t pointer.
        std::memcpy(&sequence, frame.data(), sizeof sequence);
        if (got != 320 * 200 || static_cast<long>(sequence) <= last) {
            std::printf("libv4l2: read %zd bytes, sequence %u after %ld\n", got, sequence, last);
            return 1;
        }
        last = sequence;
    }
    if (v4l2_close(rd) != 0) return failed("v4l2_close after reading");

    void* lib = dlopen("libv4l2.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return failed("dlopen");
    using OpenFn = int (*)(const char*, int, ...);
    using IoctlFn = int (*)(int, unsigned long, ...);
    using CloseFn = int (*)(int);
    // dlsym returns untyped pointers and nothing checks the casts, so the three aliases must match
    // the prototypes in libv4l2.h, variadic part included.
    auto openFn = reinterpret_cast<OpenFn>(dlsym(lib, "v4l2_open"));
    auto ioctlFn = reinterpret_cast<IoctlFn>(dlsym(lib, "v4l2_ioctl"));
    auto closeFn = reinterpret_cast<CloseFn>(dlsym(lib, "v4l2_close"));
    if (openFn == nullptr || ioctlFn == nullptr || closeFn == nullptr) return failed("dlsym");
    const int loaded = openFn("/dev/video0", O_RDWR);
    if (loaded < 0) return failed("v4l2_open from dlsym");
    cap = {};
    if (ioctlFn(loaded, VIDIOC_QUERYCAP, &cap) != 0) return failed("v4l2_ioctl from dlsym");
    // Shows that the open made through the handle reached the virtual camera and not another
    // device under the same path.
    if (std::strcmp(reinterpret_cast<const char*>(cap.driver), "tavrel-vcam") != 0) {
        std::printf("libv4l2: the loaded library opened driver %s\n", cap.driver);
        return 1;
    }
    if (closeFn(loaded) != 0) return failed("v4l2_close from dlsym");
    // Comes last because the three function pointers lead into this library.
    dlclose(lib);
    std::printf("libv4l2: 30 frames, 3 read, loaded\n");
    return 0;
}
