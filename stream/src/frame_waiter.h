// The viewers that wait for an encoding's next frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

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

// Moves the waiters that bTaken selects from grFrom to the end of grOut; returns how many went.
template <class Pred>
std::size_t nMoveWaiters(std::vector<Waiter>& grFrom, Pred bTaken, std::vector<Waiter>& grOut) {
    auto it =
        std::partition(grFrom.begin(), grFrom.end(), [&](const Waiter& x) { return !bTaken(x); });
    const auto nMoved = static_cast<std::size_t>(grFrom.end() - it);
    std::move(it, grFrom.end(), std::back_inserter(grOut));
    grFrom.erase(it, grFrom.end());
    return nMoved;
}

}  // namespace tavrel::stream
