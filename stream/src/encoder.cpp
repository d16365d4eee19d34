#include "encoder.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "mutex_lock.h"

namespace tavrel::stream {

namespace {

// Scale and offset that bring a depth's usual range to 0..255 (floats are taken as 0..1).
std::pair<double, double> scaleTo8Bits(int nDepth) {
    switch (nDepth) {
        case CV_8S:
            return {1.0, 128.0};
        case CV_16U:
            return {1.0 / 256.0, 0.0};
        case CV_16S:
            return {1.0 / 256.0, 128.0};
        case CV_32S:
            return {1.0 / 16777216.0, 128.0};
        default:  // CV_16F, CV_32F, CV_64F
            return {255.0, 0.0};
    }
}

std::int64_t i64SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- EncoderStage

EncoderStage::EncoderStage(const Settings& settings, Counters& counters)
    : m_settings(settings),
      m_counters(counters),
      m_nThreads(nEncoderThreads(settings)),
      // One slot more for the H.264 output's thread, when there is one.
      m_store(m_nThreads + (settings.bH264() ? 1 : 0),
              static_cast<std::size_t>(std::max(settings.nWidth, 0)) *
                  static_cast<std::size_t>(std::max(settings.nHeight, 0))),
      m_table(settings, counters, m_store, m_pool) {
    // OpenCV's own pool would start a thread per core on the first resize and keep them for the
    // life of the process; our encoders are the parallelism.
    cv::setNumThreads(0);
}

EncoderStage::~EncoderStage() { vStop(); }

void EncoderStage::vStart(std::function<void(EncodingKey)> fnReady) {
    m_fnReady = std::move(fnReady);
    try {
        for (unsigned i = 0; i < m_nThreads; ++i) {
            m_grthEncoders.emplace_back([this, i] {
                // Named, so that top -H and the benchmarks can tell the library's threads apart.
                pthread_setname_np(pthread_self(), "stream-encode");
                // Under overload the other encodings get fewer frames, not the default one (and
                // not the application).
                if (i > 0) {
                    const auto tid = static_cast<id_t>(::gettid());
                    errno = 0;
                    const int nNice = ::getpriority(PRIO_PROCESS, tid);
                    if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nNice + 10, 19));
                }
                vEncoderLoop(i);
            });
        }
    } catch (...) {
        vStop();
        throw;
    }
}

void EncoderStage::vStop() {
    m_table.vClose();
    for (std::thread& th : m_grthEncoders) th.join();
    m_grthEncoders.clear();
}

void EncoderStage::vPutFrame(const cv::Mat& image) {
    const int nChannels = image.channels();
    if (image.empty() || image.dims != 2 || (nChannels != 1 && nChannels != 3 && nChannels != 4)) {
        Counters::vBump(m_counters.u64FramesRejected);
        return;
    }
    {
        MutexLock lk(m_mtxPut);
        RawFrame& f = m_store.back();
        f.nWidth = image.cols;
        f.nHeight = image.rows;
        f.nChannels = nChannels;
        const std::size_t nBytes = f.nBytes();
        f.pixels.vEnsure(nBytes);  // only when frames grow
        if (image.depth() == CV_8U) {
            const std::size_t nRow = static_cast<std::size_t>(image.cols) * nChannels;
            if (image.isContinuous()) {
                std::memcpy(f.pixels.pu8Data(), image.data, nBytes);
            } else {
                for (int r = 0; r < image.rows; ++r) {
                    std::memcpy(f.pixels.pu8Data() + r * nRow, image.ptr(r), nRow);
                }
            }
        } else {
            // Converts straight into the slot: the wrapper has the slot's size and type, so
            // convertTo writes in place.
            cv::Mat dst(image.rows, image.cols, CV_MAKETYPE(CV_8U, nChannels), f.pixels.pu8Data());
            auto [dScale, dOffset] = scaleTo8Bits(image.depth());
            image.convertTo(dst, CV_8U, dScale, dOffset);
        }
        const std::int64_t i64Now = i64SteadyNs();
        const std::int64_t i64Last = m_i64LastPutNs.load(std::memory_order_relaxed);
        if (i64Last != 0) {
            const std::int64_t i64Mean = m_i64IntervalNs.load(std::memory_order_relaxed);
            const std::int64_t i64Gap = i64Now - i64Last;
            m_i64IntervalNs.store(i64Mean == 0 ? i64Gap : i64Mean + (i64Gap - i64Mean) / 8,
                                  std::memory_order_relaxed);
        }
        f.stamp.u64Seq = ++m_u64NextSeq;
        f.stamp.tpPut = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(i64Now));
        f.stamp.i64TimeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        m_store.vPublish();
        m_i64LastPutNs.store(i64Now, std::memory_order_relaxed);
    }
    m_nLastWidth.store(image.cols, std::memory_order_relaxed);
    m_nLastHeight.store(image.rows, std::memory_order_relaxed);
    Counters::vBump(m_counters.u64FramesPut);
    if (m_fnFrameHook) m_fnFrameHook();
    m_table.vWakeForFrame();
}

void EncoderStage::vEncoderLoop(unsigned nIndex) {
    std::optional<JpegEncoder> encoder;
    try {
        encoder.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream: \"%s\": %s\n", m_settings.strName.c_str(), e.what());
        return;
    }
    for (;;) {
        FrameRef frame;
        Encoding* p = m_table.pAwaitWork(nIndex, frame);
        if (p == nullptr) return;
        JpegRef jpeg;
        try {
            jpeg = rEncode(*encoder, *frame, *p);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: \"%s\": %s\n", m_settings.strName.c_str(), e.what());
        }
        frame.vReset();
        const EncodingKey key = p->key;  // p may be gone once it is back in the table
        const WorkDone done = m_table.doneWork(nIndex, *p, std::move(jpeg));
        if (done.bReady) m_fnReady(key);
        if (done.bTrim) m_table.vTrim();
    }
}

JpegRef EncoderStage::rEncode(JpegEncoder& encoder, const RawFrame& frame, Encoding& encoding) {
    const std::uint8_t* pu8 = frame.pixels.pu8Data();
    int nWidth = frame.nWidth;
    int nHeight = frame.nHeight;
    int nStride = frame.nWidth * frame.nChannels;
    const EncodingKey& key = encoding.key;
    if (key.nWidth > 0) {
        // Never larger than the frame, even when frames shrank after the viewer asked.
        const int nW = std::min(key.nWidth, nWidth);
        const int nH = std::min(key.nHeight, nHeight);
        if (nW != nWidth || nH != nHeight) {
            const cv::Mat src(nHeight, nWidth, CV_MAKETYPE(CV_8U, frame.nChannels),
                              const_cast<std::uint8_t*>(pu8));
            const std::size_t nRow = static_cast<std::size_t>(nW) * frame.nChannels;
            encoding.scaled.vEnsure(nRow * static_cast<std::size_t>(nH));
            // A header on our own memory: resize writes into it instead of allocating.
            cv::Mat dst(nH, nW, src.type(), encoding.scaled.pu8Data());
            cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
            pu8 = encoding.scaled.pu8Data();
            nWidth = nW;
            nHeight = nH;
            nStride = static_cast<int>(nRow);
        }
    }
    JpegRef jpeg = m_pool.acquire(JpegEncoder::nMaxSize(nWidth, nHeight, frame.nChannels));
    const std::size_t nSize = encoder.nEncode(
        pu8, nWidth, nStride, nHeight, frame.nChannels, std::clamp(key.nQuality, 1, 100),
        JpegPool::pu8Writable(*jpeg), JpegPool::nCapacity(*jpeg));
    JpegPool::vSetSize(*jpeg, nSize);
    jpeg->stamp = frame.stamp;
    jpeg->nWidth = nWidth;
    jpeg->nHeight = nHeight;
    return jpeg;
}

}  // namespace tavrel::stream
