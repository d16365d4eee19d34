/*
 * Gives frame memory an anonymous private mapping owned by one object at a time; moves hand over
 * pointer and size together and leave the source empty, with nothing to unmap.
 */
#include "page_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace tavrel::stream {

PageBuffer::PageBuffer(std::size_t nBytes) {
    if (nBytes == 0) return;
    void* p = ::mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    m_pu8 = static_cast<std::uint8_t*>(p);
    m_nSize = nBytes;
}

PageBuffer::~PageBuffer() {
    if (m_pu8 != nullptr) ::munmap(m_pu8, m_nSize);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : m_pu8(std::exchange(other.m_pu8, nullptr)), m_nSize(std::exchange(other.m_nSize, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        // Takes the previous mapping and unmaps it when this block ends.
        PageBuffer old(std::move(*this));
        m_pu8 = std::exchange(other.m_pu8, nullptr);
        m_nSize = std::exchange(other.m_nSize, 0);
    }
    return *this;
}

void PageBuffer::vEnsure(std::size_t nBytes) {
    // The new mapping is made before the old one goes, so a bad_alloc leaves the buffer as it was.
    if (m_nSize < nBytes) *this = PageBuffer(nBytes);
}

}  // namespace tavrel::stream
