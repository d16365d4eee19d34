// A reader's hold on one frame of the frame store.
#pragma once

#include <cstddef>

#include "raw_frame.h"

namespace tavrel::stream {

class FrameStore;

// A reader's hold on one published frame: the producer never writes a frame that is held.
class FrameRef {
public:
    FrameRef() = default;
    ~FrameRef() { vReset(); }
    FrameRef(FrameRef&& other) noexcept;
    FrameRef& operator=(FrameRef&& other) noexcept;
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;

    explicit operator bool() const { return m_pStore != nullptr; }
    const RawFrame& operator*() const { return *m_pFrame; }
    const RawFrame* operator->() const { return m_pFrame; }
    void vReset();

private:
    friend class FrameStore;
    FrameRef(FrameStore* pStore, std::size_t nSlot, const RawFrame* pFrame)
        : m_pStore(pStore), m_nSlot(nSlot), m_pFrame(pFrame) {}

    FrameStore* m_pStore = nullptr;  // outlives the reference: the stage joins its readers first
    std::size_t m_nSlot = 0;
    const RawFrame* m_pFrame = nullptr;
};

}  // namespace tavrel::stream
