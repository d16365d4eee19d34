/*
 * Moves a viewer's claim between lease objects and forwards its calls to the table, which does the
 * counting under its mutex. A null m_pTable marks a lease that holds nothing; a move and vRelease
 * both leave it so, which is why vReset can be called repeatedly.
 */
#include "encoding_lease.h"

#include <utility>

#include "encoding_table.h"

namespace tavrel::stream {

EncodingLease::EncodingLease(EncodingLease&& other) noexcept
    : m_pTable(std::exchange(other.m_pTable, nullptr)),
      m_pEncoding(std::exchange(other.m_pEncoding, nullptr)),
      m_strAddress(std::move(other.m_strAddress)),
      m_u64Id(other.m_u64Id) {}

EncodingLease& EncodingLease::operator=(EncodingLease&& other) noexcept {
    if (this != &other) {
        // Without this the old claim would stay counted and its encoding would never be erased.
        vReset();
        m_pTable = std::exchange(other.m_pTable, nullptr);
        m_pEncoding = std::exchange(other.m_pEncoding, nullptr);
        m_strAddress = std::move(other.m_strAddress);
        m_u64Id = other.m_u64Id;
    }
    return *this;
}

JpegRef EncodingLease::rTakeOrWait(std::uint64_t u64MinSeq, std::shared_ptr<FrameWaiter> pWaiter) {
    // Needs a held lease: m_pTable is used unchecked.
    return m_pTable->rTakeOrWait(*this, u64MinSeq, std::move(pWaiter));
}

void EncodingLease::vCancelWait() {
    if (m_pTable != nullptr) m_pTable->vCancelWait(*this);
}

void EncodingLease::vReset() {
    if (m_pTable != nullptr) m_pTable->vRelease(*this);
}

}  // namespace tavrel::stream
