/*
 * Turns grey pictures into H.264 access units through libavcodec. The constructor opens the
 * encoder and allocates one picture and one packet that later calls reuse; vEncode copies the luma
 * in, sends the picture and has vDrain collect what comes out. Failures become std::runtime_error,
 * and strAvError joins libavcodec's error text with the message that vLog last kept on the same
 * thread.
 */
#include "h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "av_options.h"

namespace tavrel::stream {

namespace {

// The last error libavcodec logged on this thread: it goes into our own one line instead of
// lines of its own on stderr.
thread_local std::string t_strLastLog;

// Levels grow less severe as they rise, so this keeps errors and worse. A message longer than the
// buffer is cut, and its trailing newline goes so that it fits within one line.
void vLog(void* pClass, int nLevel, const char* pszFormat, va_list args) {
    if (nLevel > AV_LOG_ERROR) return;
    char sz[512];
    int nPrefix = 1;
    av_log_format_line2(pClass, nLevel, pszFormat, args, sz, sizeof sz, &nPrefix);
    t_strLastLog = sz;
    while (!t_strLastLog.empty() && (t_strLastLog.back() == '\n' || t_strLastLog.back() == ' ')) {
        t_strLastLog.pop_back();
    }
}

std::string strAvError(int nError) {
    char sz[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(nError, sz, sizeof sz);
    std::string s = sz;
    // Taking the message out empties it, so it cannot be attached to a later, unrelated error.
    if (!t_strLastLog.empty()) s += " (" + std::exchange(t_strLastLog, std::string()) + ")";
    return s;
}

// The lookup by name covers encoders of every codec, so one that exists but makes something else,
// such as mjpeg, counts as not found.
const AVCodec* pFind(const std::string& strEncoder) {
    const AVCodec* p = avcodec_find_encoder_by_name(strEncoder.c_str());
    return p != nullptr && p->id == AV_CODEC_ID_H264 ? p : nullptr;
}

// The first of the pixel formats we can fill from grey that the encoder takes.
AVPixelFormat ePixelFormat(const AVCodec& codec) {
    if (codec.pix_fmts == nullptr) return AV_PIX_FMT_YUV420P;
    // The order here decides, not the encoder's: one that lists NV12 before YUV420P still gets
    // YUV420P.
    for (AVPixelFormat eWant : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NV12}) {
        for (const AVPixelFormat* p = codec.pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
            if (*p == eWant) return eWant;
        }
    }
    return AV_PIX_FMT_NONE;
}

}  // namespace

bool H264Encoder::bExists(const std::string& strEncoder) { return pFind(strEncoder) != nullptr; }

H264Encoder::H264Encoder(const H264Params& params) : m_params(params) {
    static std::once_flag s_once;
    // libavcodec has one log callback for the whole process, so setting it once is enough.
    std::call_once(s_once, [] { av_log_set_callback(vLog); });
    t_strLastLog.clear();

    const AVCodec* pCodec = pFind(params.strEncoder);
    if (pCodec == nullptr) throw std::runtime_error("no such H.264 encoder in libavcodec");
    const AVPixelFormat eFormat = ePixelFormat(*pCodec);
    if (eFormat == AV_PIX_FMT_NONE) throw std::runtime_error("takes no 4:2:0 picture");
    // A constructor that throws gets no destructor call, so the catch below frees what exists; the
    // free functions accept null pointers.
    try {
        m_pContext = avcodec_alloc_context3(pCodec);
        m_pFrame = av_frame_alloc();
        m_pPacket = av_packet_alloc();
        if (m_pContext == nullptr || m_pFrame == nullptr || m_pPacket == nullptr) {
            throw std::runtime_error("out of memory");
        }
        AVCodecContext& c = *m_pContext;
        c.width = params.nWidth;
        c.height = params.nHeight;
        c.pix_fmt = eFormat;
        // One tick per frame, which is why vEncode can count pts up by one.
        c.time_base = AVRational{1, params.nFps};
        c.framerate = AVRational{params.nFps, 1};
        c.bit_rate = params.nBitrate;
        // The cap keeps every frame, keyframes too, to what the gateway's socket buffer takes
        // in one go (about 30 KB at 2 Mbit/s).
        c.rc_max_rate = params.nBitrate;
        // In bits, an eighth of a second's worth: 2,000,000 bit/s gives 250,000 bits, or 31,250
        // bytes.
        c.rc_buffer_size = static_cast<int>(params.nBitrate / 8);
        c.gop_size = params.nKeyframeFrames;
        c.max_b_frames = 0;
        c.profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        c.flags |= AV_CODEC_FLAG_LOW_DELAY;
        c.thread_count = params.nThreads;
        AvOptions opts;
        opts.vSet("preset", "ultrafast");
        opts.vSet("tune", "zerolatency");
        opts.vSet("profile", "baseline");
        // A forced keyframe is an IDR, which a viewer joining can start from.
        opts.vSet("forced-idr", "1");
        const int nOpen = avcodec_open2(m_pContext, pCodec, opts.ppDict());
        if (nOpen < 0) throw std::runtime_error(strAvError(nOpen));

        if (m_pContext->extradata != nullptr && m_pContext->extradata_size > 0) {
            m_grHeaders.assign(m_pContext->extradata,
                               m_pContext->extradata + m_pContext->extradata_size);
        }
        m_pFrame->format = eFormat;
        m_pFrame->width = params.nWidth;
        m_pFrame->height = params.nHeight;
        const int nBuffer = av_frame_get_buffer(m_pFrame, 0);
        if (nBuffer < 0) throw std::runtime_error(strAvError(nBuffer));
        // Neutral chroma, written once: only the luma changes from frame to frame.
        const int nChromaRows = (params.nHeight + 1) / 2;
        // YUV420P has two chroma planes and NV12 one; the first null pointer ends the walk.
        for (int i = 1; i < AV_NUM_DATA_POINTERS && m_pFrame->data[i] != nullptr; ++i) {
            std::memset(m_pFrame->data[i], 128,
                        static_cast<std::size_t>(m_pFrame->linesize[i]) * nChromaRows);
        }
    } catch (...) {
        av_packet_free(&m_pPacket);
        av_frame_free(&m_pFrame);
        avcodec_free_context(&m_pContext);
        throw;
    }
}

H264Encoder::~H264Encoder() {
    av_packet_free(&m_pPacket);
    av_frame_free(&m_pFrame);
    avcodec_free_context(&m_pContext);
}

void H264Encoder::vEncode(const std::uint8_t* pu8Grey, std::size_t nStride, bool bIdr,
                          std::vector<std::uint8_t>& grOut) {
    grOut.clear();
    // The encoder may still hold the last picture (it copies it, but it is allowed not to).
    const int nWritable = av_frame_make_writable(m_pFrame);
    // When a copy was needed it carries the chroma planes over, so the neutral fill survives.
    if (nWritable < 0) throw std::runtime_error(strAvError(nWritable));
    const std::size_t nRow = static_cast<std::size_t>(m_params.nWidth);
    // Row by row, as the two strides may differ: libavcodec may pad its rows, and the source may
    // be wider than the encoder's picture.
    for (int y = 0; y < m_params.nHeight; ++y) {
        std::memcpy(m_pFrame->data[0] + static_cast<std::ptrdiff_t>(y) * m_pFrame->linesize[0],
                    pu8Grey + static_cast<std::size_t>(y) * nStride, nRow);
    }
    m_pFrame->pts = m_i64Pts++;
    m_pFrame->pict_type = bIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    m_pFrame->key_frame = bIdr ? 1 : 0;
    const int nSend = avcodec_send_frame(m_pContext, m_pFrame);
    if (nSend < 0) throw std::runtime_error(strAvError(nSend));
    // Emptying the encoder after each picture keeps the next avcodec_send_frame from being refused
    // with EAGAIN.
    vDrain(grOut);
}

void H264Encoder::vDrain(std::vector<std::uint8_t>& grOut) {
    for (;;) {
        const int n = avcodec_receive_packet(m_pContext, m_pPacket);
        // EAGAIN means that the encoder wants another picture first, so grOut may still be empty
        // here.
        if (n == AVERROR(EAGAIN) || n == AVERROR_EOF) return;
        if (n < 0) throw std::runtime_error(strAvError(n));
        grOut.insert(grOut.end(), m_pPacket->data, m_pPacket->data + m_pPacket->size);
        av_packet_unref(m_pPacket);
    }
}

}  // namespace tavrel::stream
