/*
 * Moves a hold on a store slot between references so that the slot is released once: a moved-from
 * or reset reference has a null m_pStore, which makes vReset skip the release.
 */
#include "frame_ref.h"

#include <utility>

#include "frame_store.h"

namespace tavrel::stream {

FrameRef::FrameRef(FrameRef&& other) noexcept
    : m_pStore(std::exchange(other.m_pStore, nullptr)),
      m_nSlot(other.m_nSlot),
      m_pFrame(std::exchange(other.m_pFrame, nullptr)) {}

FrameRef& FrameRef::operator=(FrameRef&& other) noexcept {
    if (this != &other) {
        vReset();
        m_pStore = std::exchange(other.m_pStore, nullptr);
        m_nSlot = other.m_nSlot;
        m_pFrame = std::exchange(other.m_pFrame, nullptr);
    }
    return *this;
}

void FrameRef::vReset() {
    if (m_pStore != nullptr) std::exchange(m_pStore, nullptr)->vRelease(m_nSlot);
    m_pFrame = nullptr;
}

}  // namespace tavrel::stream
