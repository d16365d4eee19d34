// What a viewer's frames are encoded as, and what every encoded frame carries along.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace tavrel::stream {

inline constexpr int kDefaultQuality = 80;

// One (quality, size); width and height 0 mean the frame's own size.
struct EncodingKey {
    int nQuality = kDefaultQuality;
    int nWidth = 0;
    int nHeight = 0;
    auto operator<=>(const EncodingKey&) const = default;
    // The stream and snapshot that most viewers ask for; always has room.
    bool bIsDefault() const { return *this == EncodingKey{}; }
};

// Where a frame came from: the PutFrame call that brought it.
struct FrameStamp {
    std::uint64_t u64Seq = 0;    // counts PutFrame calls that were accepted, from 1
    std::int64_t i64TimeUs = 0;  // wall-clock time of that call, microseconds since the epoch
    std::chrono::steady_clock::time_point tpPut;
};

}  // namespace tavrel::stream
