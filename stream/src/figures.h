// The source's figures: counters that the owners bump, and the names /stats.json gives them.
// Every key of the figures is spelled here and nowhere else in the library.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrel::stream {

// Bumped from any thread (relaxed: each is a figure on its own, not a hand-over).
struct Counters {
    std::atomic<std::uint64_t> u64FramesPut{0};
    std::atomic<std::uint64_t> u64FramesRejected{0};
    std::atomic<std::uint64_t> u64FramesEncoded{0};
    std::atomic<std::uint64_t> u64FramesSent{0};
    std::atomic<std::uint64_t> u64ConnectionsRefused{0};
    std::atomic<std::uint64_t> u64ConnectionsEvicted{0};
    std::atomic<std::uint64_t> u64EncodingsRefused{0};

    static void vBump(std::atomic<std::uint64_t>& u64) {
        u64.fetch_add(1, std::memory_order_relaxed);
    }
};

// ---- The H.264 output's own, shown only when it is on.
struct H264Counters {
    std::atomic<std::uint64_t> u64FramesEncoded{0};
    std::atomic<std::uint64_t> u64FramesSkipped{0};  // put while the encoder was busy
    std::atomic<std::uint64_t> u64KeyframesRequested{0};
    std::atomic<std::uint64_t> u64KeyframesForced{0};  // IDRs that answered a request
    std::atomic<std::uint64_t> u64KeyframesSent{0};    // every IDR, periodic ones too
    std::atomic<std::uint64_t> u64BytesSent{0};        // RTP packets, headers included
    std::atomic<std::uint64_t> u64PacketsSent{0};
    std::atomic<std::uint64_t> u64SenderReports{0};
    std::atomic<std::uint64_t> u64RtcpReceived{0};
    std::atomic<std::uint64_t> u64RtcpMalformed{0};
    std::atomic<std::uint64_t> u64EncodeNs{0};  // summed over the frames encoded
    std::atomic<std::uint64_t> u64Fps{0};       // the rate the encoder was set up for
    std::atomic<bool> bRunning{false};
};

struct H264CounterKey {
    const char* pszKey;
    std::atomic<std::uint64_t> H264Counters::*pCounter;
};

inline constexpr H264CounterKey kH264CounterKeys[] = {
    {"frames_encoded", &H264Counters::u64FramesEncoded},
    {"frames_skipped", &H264Counters::u64FramesSkipped},
    {"keyframes_requested", &H264Counters::u64KeyframesRequested},
    {"keyframes_forced", &H264Counters::u64KeyframesForced},
    {"keyframes_sent", &H264Counters::u64KeyframesSent},
    {"bytes_sent", &H264Counters::u64BytesSent},
    {"packets_sent", &H264Counters::u64PacketsSent},
    {"sender_reports", &H264Counters::u64SenderReports},
    {"rtcp_received", &H264Counters::u64RtcpReceived},
    {"rtcp_malformed", &H264Counters::u64RtcpMalformed},
    {"fps", &H264Counters::u64Fps},
};

struct CounterKey {
    const char* pszKey;
    std::atomic<std::uint64_t> Counters::*pCounter;
};

inline constexpr CounterKey kCounterKeys[] = {
    {"frames_put", &Counters::u64FramesPut},
    {"frames_rejected", &Counters::u64FramesRejected},
    {"frames_encoded", &Counters::u64FramesEncoded},
    {"frames_sent", &Counters::u64FramesSent},
    {"connections_refused", &Counters::u64ConnectionsRefused},
    {"connections_closed_idle", &Counters::u64ConnectionsEvicted},
    {"encodings_refused", &Counters::u64EncodingsRefused},
};

namespace keys {
inline constexpr char kName[] = "name";
inline constexpr char kWidth[] = "width";
inline constexpr char kHeight[] = "height";
inline constexpr char kPixelFormat[] = "pixel_format";
inline constexpr char kPort[] = "port";
inline constexpr char kFpsIn[] = "fps_in";
inline constexpr char kFpsOut[] = "fps_out";
inline constexpr char kLastFrame[] = "last_frame";
inline constexpr char kSequence[] = "sequence";
inline constexpr char kFrameAgeMs[] = "frame_age_ms";
inline constexpr char kStalled[] = "stalled";
inline constexpr char kLatencyMs[] = "latency_ms";
inline constexpr char kP50[] = "p50";
inline constexpr char kP99[] = "p99";
inline constexpr char kConnections[] = "connections";
inline constexpr char kEncoderThreads[] = "encoder_threads";
inline constexpr char kEncodings[] = "encodings";
inline constexpr char kQuality[] = "quality";
inline constexpr char kViewers[] = "viewers";
inline constexpr char kFramesEncoded[] = "frames_encoded";
// Per viewer.
inline constexpr char kId[] = "id";
inline constexpr char kAddress[] = "address";
inline constexpr char kKind[] = "kind";
inline constexpr char kFpsCap[] = "fps_cap";
inline constexpr char kFramesSent[] = "frames_sent";
inline constexpr char kFramesSkipped[] = "frames_skipped";
inline constexpr char kBytesSent[] = "bytes_sent";
inline constexpr char kLastSequence[] = "last_sequence";
inline constexpr char kFps[] = "fps";
inline constexpr char kConnectedS[] = "connected_s";
// The H.264 output.
inline constexpr char kH264[] = "h264";
inline constexpr char kRunning[] = "running";
inline constexpr char kEncoder[] = "encoder";
inline constexpr char kDestination[] = "destination";
inline constexpr char kBitrate[] = "bitrate";
inline constexpr char kEncodeMs[] = "encode_ms";  // mean per frame
}  // namespace keys

}  // namespace tavrel::stream
