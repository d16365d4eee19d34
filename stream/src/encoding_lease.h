// A viewer's claim on one encoding of the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame_waiter.h"
#include "jpeg.h"

namespace tavrel::stream {

struct Encoding;
class EncodingTable;

// A viewer's claim on one encoding: while it is held the encoding exists and is encoded for its
// waiters; its destructor gives the claim back (and cancels a wait). Server thread only.
class EncodingLease {
public:
    EncodingLease() = default;
    ~EncodingLease() { vReset(); }
    EncodingLease(EncodingLease&& other) noexcept;
    EncodingLease& operator=(EncodingLease&& other) noexcept;
    EncodingLease(const EncodingLease&) = delete;
    EncodingLease& operator=(const EncodingLease&) = delete;

    explicit operator bool() const { return m_pEncoding != nullptr; }

    // The latest frame of the encoding if it is at least u64MinSeq; otherwise pWaiter is queued
    // and gets vOnFrame on the server thread once such a frame is encoded.
    JpegRef rTakeOrWait(std::uint64_t u64MinSeq, std::shared_ptr<FrameWaiter> pWaiter);
    void vCancelWait();
    void vReset();

private:
    friend class EncodingTable;

    EncodingTable* m_pTable = nullptr;  // outlives every lease: sessions go before the stage
    Encoding* m_pEncoding = nullptr;    // valid while the lease holds it
    std::string m_strAddress;
    std::uint64_t m_u64Id = 0;
};

}  // namespace tavrel::stream
