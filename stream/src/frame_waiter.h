// The viewers that wait for an encoding's next frame.
#pragma once

#include <cstdint>
#include <memory>

#include "jpeg.h"

namespace tavrel::stream {

// Called on the server thread with a frame that a waiter asked for.
class FrameWaiter {
public:
    virtual void vOnFrame(JpegRef jpeg) = 0;

protected:
    ~FrameWaiter() = default;
};

// A viewer ready for a frame of at least u64MinSeq.
struct Waiter {
    std::uint64_t u64Lease = 0;
    std::shared_ptr<FrameWaiter> pWaiter;
    std::uint64_t u64MinSeq = 0;
};

}  // namespace tavrel::stream
