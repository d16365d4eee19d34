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

void Device::Impl::vFreeBuffers() {
    m_fifoQueued.clear();
    m_fifoDone.clear();
    m_grBufs.clear();
    m_u32Memory = 0;
    m_u32MinLength = 0;
    m_u32NextOffset = 0;
    m_bWaitingForBuffers = true;
}

int Device::Impl::nAllocBuffers(uint32_t n, uint32_t memory, uint32_t size) {
    const size_t first = m_grBufs.size();
    if (memory == V4L2_MEMORY_MMAP) {
        const size_t bufLen = pageAlign(size == 0 ? 1 : size);
        if (m_u32NextOffset + bufLen * n > UINT32_MAX) return ENOMEM;
        std::vector<Buffer> added(n);
        for (Buffer& b : added) {
            if (b.m_mem.nAllocate(bufLen) != 0) return ENOMEM;
            b.m_u32Offset = m_u32NextOffset;
            b.m_u32Length = size;
            m_u32NextOffset += static_cast<uint32_t>(bufLen);
        }
        for (Buffer& b : added) m_grBufs.push_back(std::move(b));
    } else {
        m_grBufs.resize(first + n);
        for (size_t i = first; i < m_grBufs.size(); ++i) m_grBufs[i].m_u32Length = size;
    }
    if (first == 0) {
        m_fifoQueued.reset(kMaxBuffers);
        m_fifoDone.reset(kMaxBuffers);
        m_u32MinLength = m_fmt.sizeimage;  // what a frame fills, whatever size CREATE_BUFS asked
    }
    m_u32Memory = memory;
    ++m_u64Gen;
    return 0;
}

void Device::Impl::vFill(uint32_t idx, v4l2_buffer& out) const {
    const Buffer& b = m_grBufs[idx];
    std::memset(&out, 0, sizeof out);
    out.index = idx;
    out.type = req::kCapture;
    out.memory = m_u32Memory;
    out.bytesused = b.m_u32Bytesused;
    out.field = V4L2_FIELD_NONE;
    out.timestamp = b.m_tvTimestamp;
    out.sequence = b.m_u32Sequence;
    out.flags = b.m_u32Flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    if (b.m_eState == BufState::Queued) out.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.m_eState == BufState::Done) out.flags |= V4L2_BUF_FLAG_DONE;
    if (b.m_nMaps > 0) out.flags |= V4L2_BUF_FLAG_MAPPED;
    out.length = b.m_u32Length;
    if (m_u32Memory == V4L2_MEMORY_MMAP) {
        out.m.offset = b.m_u32Offset;
    } else {
        out.m.userptr = b.m_ulUserptr;
    }
}

}  // namespace v4l2model
