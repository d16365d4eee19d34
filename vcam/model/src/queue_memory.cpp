// Queue memory: the pages of MMAP buffers and the buffer table they back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "descriptors.h"
#include "impl.h"
#include "requests/requests.h"

namespace v4l2model {

// Provides the memory behind capture buffers and keeps the table that describes them. An MMAP
// buffer is a memfd mapped shared and owned by a BufferMemory; other memory types get only a table
// entry. allocBuffers() appends entries with page-aligned offsets, fill() turns one into the
// v4l2_buffer a program sees, and freeBuffers() empties the table and restarts the offsets.
size_t pageAlign(size_t n) {
    const size_t page = static_cast<size_t>(getpagesize());
    // Relies on the page size being a power of two. With 4096-byte pages, 5000 becomes 9095 and is
    // masked down to 8192.
    return (n + page - 1) & ~(page - 1);
}

BufferMemory& BufferMemory::operator=(BufferMemory&& o) noexcept {
    // Without this test, self-assignment would release the very pages it is meant to keep.
    if (this != &o) {
        release();
        // The source is left empty, so releasing it later cannot close or unmap what now belongs
        // here.
        m_fd = std::exchange(o.m_fd, -1);
        m_pData = std::exchange(o.m_pData, nullptr);
        m_nLen = std::exchange(o.m_nLen, 0);
    }
    return *this;
}

// Returns 0 or an errno value, not -1. The members are set only after every step has succeeded, so
// a failure leaves the object empty.
int BufferMemory::nAllocate(size_t len) {
    release();
    const int fd = nAboveStdio(memfd_create("v4l2model-buffer", MFD_CLOEXEC));
    if (fd < 0) return ENOMEM;
    // A new memfd has length zero, and touching a mapping beyond the end of its file raises
    // SIGBUS.
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) {
        ::close(fd);
        return ENOMEM;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return ENOMEM;
    }
    m_fd = fd;
    m_pData = static_cast<uint8_t*>(p);
    m_nLen = len;
    return 0;
}

void BufferMemory::release() {
    // A user mapping or an exported descriptor keeps the pages after this,
    // as an orphaned vb2 buffer does.
    if (m_pData != nullptr) ::munmap(m_pData, m_nLen);
    if (m_fd >= 0) ::close(m_fd);
    // Resetting the members makes a second release() do nothing.
    m_fd = -1;
    m_pData = nullptr;
    m_nLen = 0;
}

void Device::Impl::freeBuffers() {
    queued.clear();
    done.clear();
    bufs.clear();
    mem = 0;
    minLength = 0;
    nextOffset = 0;
    waitingForBuffers = true;
}

int Device::Impl::allocBuffers(uint32_t n, uint32_t memory, uint32_t size) {
    const size_t first = bufs.size();
    if (memory == V4L2_MEMORY_MMAP) {
        // A size of zero still takes one page, so every buffer gets its own offset.
        const size_t bufLen = pageAlign(size == 0 ? 1 : size);
        // Offsets are 32-bit in v4l2_buffer, so a batch that would run past that range is refused
        // before anything is allocated.
        if (nextOffset + bufLen * n > UINT32_MAX) return ENOMEM;
        // Built aside, so that a failure halfway leaves `bufs` as it was.
        std::vector<Buffer> added(n);
        for (Buffer& b : added) {
            if (b.memory.nAllocate(bufLen) != 0) return ENOMEM;
            b.offset = nextOffset;
            b.length = size;
            // Three buffers of 5000 bytes with 4096-byte pages get offsets 0, 8192 and 16384,
            // while `length` stays 5000.
            nextOffset += static_cast<uint32_t>(bufLen);
        }
        for (Buffer& b : added) bufs.push_back(std::move(b));
    } else {
        bufs.resize(first + n);
        for (size_t i = first; i < bufs.size(); ++i) bufs[i].length = size;
    }
    // Only the first batch resets the queues; a later one must not drop buffers already queued or
    // done.
    if (first == 0) {
        queued.reset(kMaxBuffers);
        done.reset(kMaxBuffers);
        minLength = fmt.sizeimage;  // what a frame fills, whatever size CREATE_BUFS asked
    }
    mem = memory;
    ++gen;
    return 0;
}

void Device::Impl::fill(uint32_t idx, v4l2_buffer& out) const {
    // `idx` is not checked here; the caller must keep it below bufs.size().
    const Buffer& b = bufs[idx];
    std::memset(&out, 0, sizeof out);
    out.index = idx;
    out.type = req::kCapture;
    out.memory = mem;
    out.bytesused = b.bytesused;
    out.field = V4L2_FIELD_NONE;
    out.timestamp = b.timestamp;
    out.sequence = b.sequence;
    out.flags = b.flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    // These three flags are derived from the buffer's current state on each call, not stored in
    // `b.flags`.
    if (b.state == BufState::Queued) out.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == BufState::Done) out.flags |= V4L2_BUF_FLAG_DONE;
    if (b.maps > 0) out.flags |= V4L2_BUF_FLAG_MAPPED;
    out.length = b.length;
    if (mem == V4L2_MEMORY_MMAP) {
        out.m.offset = b.offset;
    } else {
        out.m.userptr = b.userptr;
    }
}

}  // namespace v4l2model
