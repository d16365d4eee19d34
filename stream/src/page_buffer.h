// Frame memory on a mapping of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::stream {

// Memory of its own mapping: released, its pages go back to the system at once rather than to
// the allocator's free lists, so that a burst of large frames leaves nothing resident behind.
// Pages are touched only as they are written.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t nBytes);  // throws std::bad_alloc
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* pu8Data() const { return m_pu8; }
    std::size_t nSize() const { return m_nSize; }
    // Makes room for nBytes, dropping the contents when it has to grow.
    void vEnsure(std::size_t nBytes);

private:
    std::uint8_t* m_pu8 = nullptr;
    std::size_t m_nSize = 0;
};

}  // namespace tavrel::stream
