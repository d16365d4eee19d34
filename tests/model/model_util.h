// The ioctl helpers of the model's self-tests. Each answers errno, 0 on
// success, so a test compares against the error it expects.
#pragma once

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace modeltest {

inline int req(int fd, unsigned long request, void* arg) {
    return ioctl(fd, request, arg) == 0 ? 0 : errno;
}

// `granted`, when given, receives the count the driver settled on.
inline int reqbufs(int fd, uint32_t n, uint32_t memory = V4L2_MEMORY_MMAP,
                   uint32_t* granted = nullptr) {
    v4l2_requestbuffers r{};
    r.count = n;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = memory;
    const int err = req(fd, VIDIOC_REQBUFS, &r);
    if (err == 0 && granted != nullptr) *granted = r.count;
    return err;
}

inline int qbuf(int fd, uint32_t index, uint32_t memory = V4L2_MEMORY_MMAP) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = memory;
    b.index = index;
    return req(fd, VIDIOC_QBUF, &b);
}

inline int dqbuf(int fd, v4l2_buffer& b, uint32_t memory = V4L2_MEMORY_MMAP) {
    b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = memory;
    return req(fd, VIDIOC_DQBUF, &b);
}

inline int dqbuf(int fd) {
    v4l2_buffer b{};
    return dqbuf(fd, b);
}

inline int stream(int fd, bool on) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return req(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
}

inline int setCtrl(int fd, uint32_t id, int32_t value) {
    v4l2_control c{id, value};
    return req(fd, VIDIOC_S_CTRL, &c);
}

}  // namespace modeltest
