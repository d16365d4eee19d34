// One H.264 encoder of libavcodec, chosen by name, set up for a live stream to a WebRTC gateway:
// constrained baseline, no B-frames, no lookahead, a VBV cap on every frame, SPS and PPS before
// every IDR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tavrel::stream {

struct H264Params {
    std::string strEncoder;  // libavcodec's name: libx264, h264_v4l2m2m, ...
    int nWidth = 0;          // even: 4:2:0 needs whole chroma samples
    int nHeight = 0;
    int nFps = 0;
    long nBitrate = 0;
    int nKeyframeFrames = 0;  // frames between periodic keyframes
    int nThreads = 0;         // 0: as many as the encoder likes
};

class H264Encoder {
public:
    // Throws std::runtime_error naming what went wrong.
    explicit H264Encoder(const H264Params& params);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // True when the name is one of libavcodec's H.264 encoders.
    static bool bExists(const std::string& strEncoder);

    const H264Params& params() const { return m_params; }
    // SPS and PPS as the encoder gave them when it opened (Annex B; empty when it sends them
    // only in the stream).
    const std::vector<std::uint8_t>& grHeaders() const { return m_grHeaders; }

    // Encodes one 8-bit grey picture of the encoder's size (neutral chroma); bIdr forces an IDR.
    // The access unit, Annex B, replaces grOut's contents (empty while the encoder holds it
    // back). Throws std::runtime_error on failure.
    void vEncode(const std::uint8_t* pu8Grey, std::size_t nStride, bool bIdr,
                 std::vector<std::uint8_t>& grOut);

private:
    void vDrain(std::vector<std::uint8_t>& grOut);

    const H264Params m_params;
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    std::int64_t m_i64Pts = 0;
    std::vector<std::uint8_t> m_grHeaders;
};

}  // namespace tavrel::stream
