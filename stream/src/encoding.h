// One encoding of the table: its key, the leases and waiters on it, and its latest frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "encoding_key.h"
#include "frame_waiter.h"
#include "jpeg.h"
#include "page_buffer.h"

namespace tavrel::stream {

// One (quality, size) with the viewers that want it. Encoded at most once per frame, by one
// encoder thread at a time. Every field but scaled is guarded by the table's mutex.
struct Encoding {
    explicit Encoding(EncodingKey k) : key(k) {}
    const EncodingKey key;
    std::size_t nLeases = 0;
    std::map<std::string, std::size_t, std::less<>> grLeasesByAddress;
    std::vector<Waiter> grWaiting;
    JpegRef latest;
    std::uint64_t u64Encoded = 0;
    std::uint64_t u64LastStart = 0;  // when it last got a thread: the longest waiting goes first
    bool bBusy = false;
    // Owned by the encoder thread that set bBusy, until it clears it.
    PageBuffer scaled;
};

}  // namespace tavrel::stream
