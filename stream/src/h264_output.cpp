/*
 * Sends the newest frames as H.264 over RTP, using two threads. The encoder thread waits for a
 * frame, encodes and packetises it, and posts the packets to m_io; the network thread runs m_io,
 * spreads the packets over time, sends a report every second and reads the receiver's feedback.
 * Once that thread runs, the sockets, timers and sending state are its own, so the others reach
 * them by posting. Keyframe requests go the other way through the atomic m_bKeyframeWanted. An
 * unknown encoder or an unusable destination leaves the output idle without an exception.
 */
#include "h264_output.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <stdexcept>

#include "h264_encoder.h"
#include "mutex_lock.h"
#include "rtcp.h"

namespace tavrel::stream {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);
// The put rate is measured over kRateFrames frames from the kRateFirstFrame-th.
constexpr std::uint64_t kRateFirstFrame = 4;
constexpr std::uint64_t kRateFrames = 20;

// The wall clock in NTP's form: seconds since 1900 in the high word, the fraction in the low.
std::uint64_t u64NtpNow() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::uint64_t u64Seconds = static_cast<std::uint64_t>(us / 1000000) + 2208988800u;
    // The shift cannot overflow, as the count is below 1,000,000; half a second, 500,000, becomes
    // 0x80000000.
    const std::uint64_t u64Fraction = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
    return u64Seconds << 32 | u64Fraction;
}

udp::socket socketTo(asio::io_context& io, const udp::endpoint& ep) {
    udp::socket s(io);
    s.open(ep.protocol());
    s.connect(ep);
    // Never blocks the thread that also reads the feedback: a packet the kernel cannot take
    // is lost, as it would be on the network.
    s.non_blocking(true);
    return s;
}

// One datagram on a connected socket. A refusal (no receiver listening yet) is the error of an
// earlier datagram: this one is sent again once.
boost::system::error_code ecSend(udp::socket& socket, asio::const_buffer buffer) {
    boost::system::error_code ec;
    for (int nTry = 0; nTry < 2; ++nTry) {
        socket.send(buffer, 0, ec);
        if (ec != asio::error::connection_refused) break;
    }
    return ec;
}

}  // namespace

H264Output::H264Output(const Settings& settings, EncoderStage& stage, H264Counters& counters)
    : m_settings(settings), m_stage(stage), m_counters(counters) {
    const std::string& strEncoder = m_settings.strH264Encoder;
    const std::string strTo = m_settings.strH264Host + ":" + std::to_string(m_settings.nH264Port);
    if (!H264Encoder::bExists(strEncoder)) {
        std::fprintf(stderr,
                     "stream: no H.264 output for \"%s\": libavcodec has no H.264 encoder named "
                     "\"%s\"\n",
                     m_settings.strName.c_str(), strEncoder.c_str());
        return;
    }
    try {
        udp::resolver resolver(m_io);
        const auto results =
            resolver.resolve(m_settings.strH264Host, std::to_string(m_settings.nH264Port),
                             udp::resolver::numeric_service);
        const udp::endpoint epRtp = results.begin()->endpoint();
        // RTP's usual pairing: with RTP on port 5004, RTCP goes to 5005.
        const udp::endpoint epRtcp(epRtp.address(), static_cast<unsigned short>(epRtp.port() + 1));
        m_rtp = socketTo(m_io, epRtp);
        m_rtcp = socketTo(m_io, epRtcp);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream: no H.264 output for \"%s\" to %s: %s\n",
                     m_settings.strName.c_str(), strTo.c_str(), e.what());
        return;
    }
    std::random_device rd;
    const std::uint32_t u32Ssrc = rd();
    m_u32RtpBase = rd();
    m_pPacketiser = std::make_unique<RtpPacketiser>(u32Ssrc, static_cast<std::uint16_t>(rd()),
                                                    m_settings.nH264MaxPayload);
    char szCname[32];
    std::snprintf(szCname, sizeof szCname, "tavrel-%08x", u32Ssrc);
    m_strCname = szCname;
    // Larger than any UDP payload, so a datagram is never cut short.
    m_grRtcpIn.resize(65536);
    // The first report goes out at once: the receiver learns where to send its feedback
    // before the first frame.
    m_roleNet.vBind();
    vSendReport();
    // Together with the report timer this leaves work pending in m_io, without which run() would
    // return at once.
    vReceiveRtcp();
    m_counters.bRunning.store(true, std::memory_order_relaxed);
    std::fprintf(stderr, "stream: \"%s\" as H.264 (%s, %ld bit/s) over RTP to %s\n",
                 m_settings.strName.c_str(), strEncoder.c_str(), m_settings.nH264Bitrate,
                 strTo.c_str());
    m_thNet = std::thread([this] {
        pthread_setname_np(pthread_self(), "stream-rtp");
        m_roleNet.vBind();
        m_io.run();
    });
    m_thEncode = std::thread([this] {
        pthread_setname_np(pthread_self(), "stream-h264");
        vEncodeLoop();
    });
    // A frame put before this is still found: the encoder's wait looks at the newest sequence
    // number, not at the hook.
    m_stage.vSetFrameHook([this] { vOnFrame(); });
}

H264Output::~H264Output() {
    {
        MutexLock lk(m_mtx);
        // Set under the lock, so the encoder cannot miss it between testing the flag and going to
        // sleep.
        m_bStop = true;
    }
    m_cv.notify_all();
    // The encoder goes first because it posts to m_io: the shutdown then queues behind its last
    // packets. When set-up ended early neither thread exists and both joins are skipped.
    if (m_thEncode.joinable()) m_thEncode.join();
    asio::post(m_io, [this]() TAVREL_NO_THREAD_SAFETY_ANALYSIS { vShutdown(); });
    if (m_thNet.joinable()) m_thNet.join();
    m_counters.bRunning.store(false, std::memory_order_relaxed);
}

void H264Output::vOnFrame() {
    // Taken and released so that the encoder is not between its check and its wait.
    { MutexLock lk(m_mtx); }
    m_cv.notify_one();
}

// Frames and reports share this mapping, which lets a receiver relate them. The result wraps
// around at 32 bits, as RTP timestamps do. tp must not precede m_tpOrigin, since the microseconds
// are made unsigned before the division. At 90 kHz, 33,333 us gives 2,999 ticks above the base.
std::uint32_t H264Output::u32RtpTime(Clock::time_point tp) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp - m_tpOrigin).count();
    return m_u32RtpBase +
           static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) * kRtpClockHz / 1000000);
}

// Called on the encoder thread, which returns right after. The sockets and timers belong to the
// network thread, so their shutdown is posted; with nothing left pending, that thread ends too.
void H264Output::vStop(const std::string& strWhy) {
    std::fprintf(stderr, "stream: H.264 output of \"%s\" stopped: encoder \"%s\" %s\n",
                 m_settings.strName.c_str(), m_settings.strH264Encoder.c_str(), strWhy.c_str());
    m_counters.bRunning.store(false, std::memory_order_relaxed);
    asio::post(m_io, [this]() TAVREL_NO_THREAD_SAFETY_ANALYSIS { vShutdown(); });
}

void H264Output::vEncodeLoop() {
    std::optional<H264Encoder> encoder;
    std::vector<std::uint8_t> grAu;
    cv::Mat grey;  // frames of three or four channels, as luma
    std::uint64_t u64Seen = 0;
    Clock::time_point tpLastIdr;
    bool bIdrSent = false;
    std::uint64_t u64RateFrom = 0;
    Clock::time_point tpRateFrom;
    for (;;) {
        {
            MutexLock lk(m_mtx);
            lk.vWait(m_cv, [&]() TAVREL_NO_THREAD_SAFETY_ANALYSIS {
                // Compared with the last frame taken, so one that arrived during encoding starts
                // the next round without a wait.
                return m_bStop || m_stage.u64LatestSeq() > u64Seen;
            });
            if (m_bStop) return;
        }
        FrameRef frame = m_stage.takeLatest();
        if (!frame) continue;
        const std::uint64_t u64Seq = frame->stamp.u64Seq;
        // Going from 7 to 10 means that 8 and 9 were overtaken: two skipped. What was put before
        // the first frame taken here is not counted.
        if (u64Seen != 0 && u64Seq > u64Seen + 1) {
            m_counters.u64FramesSkipped.fetch_add(u64Seq - u64Seen - 1, std::memory_order_relaxed);
        }
        u64Seen = u64Seq;
        // The rate control needs the rate: unless it is set, the put rate over the first frames
        // (not the very first few, which come unevenly while a camera starts).
        int nFps = encoder ? encoder->params().nFps : m_settings.nH264Fps;
        if (nFps == 0) {
            if (u64Seq < kRateFirstFrame) continue;
            if (u64RateFrom == 0) {
                u64RateFrom = u64Seq;
                tpRateFrom = frame->stamp.tpPut;
                continue;
            }
            const double dSeconds =
                std::chrono::duration<double>(frame->stamp.tpPut - tpRateFrom).count();
            // The difference of sequence numbers includes frames that this loop missed, so a late
            // wake-up does not lower the rate. From frame 4 to frame 24 in 0.667 s gives 20 /
            // 0.667, rounded to 30.
            if (u64Seq < u64RateFrom + kRateFrames || dSeconds <= 0.0) continue;
            nFps = static_cast<int>(std::clamp(
                std::lround(static_cast<double>(u64Seq - u64RateFrom) / dSeconds), 1L, 240L));
        }
        // Clears the lowest bit: a width of 641 becomes 640 and the last column is left out.
        const int nWidth = frame->nWidth & ~1;
        const int nHeight = frame->nHeight & ~1;
        if (nWidth < 16 || nHeight < 16) continue;
        const std::uint8_t* pu8 = frame->pixels.pu8Data();
        std::size_t nStride = static_cast<std::size_t>(frame->nWidth) * frame->nChannels;
        if (frame->nChannels != 1) {
            const cv::Mat src(frame->nHeight, frame->nWidth, CV_MAKETYPE(CV_8U, frame->nChannels),
                              const_cast<std::uint8_t*>(pu8));
            cv::cvtColor(src, grey,
                         frame->nChannels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
            pu8 = grey.data;
            nStride = grey.step;
        }
        const auto tpNow = Clock::now();
        bool bIdr = false;
        try {
            // A new size (or the first frame) needs a new encoder; the rate is kept from then on.
            if (!encoder || encoder->params().nWidth != nWidth ||
                encoder->params().nHeight != nHeight) {
                encoder.reset();
                H264Params params;
                params.strEncoder = m_settings.strH264Encoder;
                params.nWidth = nWidth;
                params.nHeight = nHeight;
                params.nFps = nFps;
                params.nBitrate = m_settings.nH264Bitrate;
                // hardware_concurrency() may return 0, hence the floor of one core. A setting of 0
                // stays 0 and leaves the number to the encoder.
                params.nThreads = std::min<int>(
                    m_settings.nH264EncoderThreads,
                    static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
                // 30 fps and an interval of 2000 ms give 60 frames; an interval shorter than one
                // frame still gives 1.
                params.nKeyframeFrames = std::max<int>(
                    1, static_cast<int>(nFps * m_settings.msH264KeyframeInterval.count() / 1000));
                try {
                    encoder.emplace(params);
                } catch (const std::exception& e) {
                    vStop(std::string("cannot be opened: ") + e.what());
                    return;
                }
                const auto& grHeaders = encoder->grHeaders();
                m_pPacketiser->vKeepParameterSets(grHeaders.data(), grHeaders.size());
                m_counters.u64Fps.store(static_cast<std::uint64_t>(nFps),
                                        std::memory_order_relaxed);
                bIdr = true;
            }
            // A request is answered at once unless an IDR went out within the gap; then by the
            // first frame after it.
            if (m_bKeyframeWanted.load(std::memory_order_relaxed) &&
                (!bIdrSent || tpNow - tpLastIdr >= m_settings.msH264MinKeyframeGap)) {
                // Cleared before encoding, so a request that arrives meanwhile stays set for a
                // later frame. Within the gap the flag is left alone, which postpones the request
                // instead of losing it.
                m_bKeyframeWanted.store(false, std::memory_order_relaxed);
                if (!bIdr) m_counters.u64KeyframesForced.fetch_add(1, std::memory_order_relaxed);
                bIdr = true;
            }
            encoder->vEncode(pu8, nStride, bIdr, grAu);
        } catch (const std::exception& e) {
            vStop(std::string("failed: ") + e.what());
            return;
        }
        const auto nsEncode =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - tpNow);
        m_counters.u64EncodeNs.fetch_add(static_cast<std::uint64_t>(nsEncode.count()),
                                         std::memory_order_relaxed);
        // Taken from when the frame was put, not when it is sent, so the time spent encoding does
        // not disturb the picture's timing.
        const std::uint32_t u32Time = u32RtpTime(frame->stamp.tpPut);
        // Frees the slot for the producer before packetising; the stamp was read first, as it
        // lives in that slot.
        frame.vReset();
        if (grAu.empty()) continue;
        m_counters.u64FramesEncoded.fetch_add(1, std::memory_order_relaxed);
        auto pPackets = std::make_shared<RtpPackets>();
        m_pPacketiser->vPacketise(grAu.data(), grAu.size(), u32Time, *pPackets);
        if (pPackets->bIdr) {
            // Periodic IDRs restart the gap too, so a request soon after one waits.
            tpLastIdr = tpNow;
            bIdrSent = true;
            m_counters.u64KeyframesSent.fetch_add(1, std::memory_order_relaxed);
        }
        const auto nsInterval = std::chrono::nanoseconds(1000000000 / nFps);
        // Handlers run in the order posted, so frames leave in encoding order. The packets are
        // handed over whole: this thread keeps no reference to them.
        asio::post(m_io, [this, pPackets = std::move(pPackets), nsInterval]()
                             TAVREL_NO_THREAD_SAFETY_ANALYSIS { vQueue(pPackets, nsInterval); });
    }
}

void H264Output::vQueue(std::shared_ptr<RtpPackets> pPackets, std::chrono::nanoseconds nsInterval) {
    if (m_bShut) return;
    // The last frame's packets that are still here go now: frames are never dropped once
    // encoded, as the next ones are predicted from them.
    if (m_pSending) {
        while (m_nNext < m_pSending->nCount()) vSendPacket();
    }
    m_pSending = std::move(pPackets);
    m_nNext = 0;
    m_tpPaceStart = Clock::now();
    // Spread over half the frame interval: a keyframe's packets never reach the receiver's
    // socket in one burst, and the frame is whole well before the next one.
    m_nsGap = nsInterval / 2 / static_cast<long>(std::max<std::size_t>(1, m_pSending->nCount()));
    // The first packet is due at once. At 30 fps, 20 packets share 16,666,666 ns, which makes a
    // gap of 833,333 ns.
    vPace();
}

void H264Output::vPace() {
    // A timer wait set for the former frame can still fire after the present one has gone out
    // whole.
    if (!m_pSending) return;
    const auto tpNow = Clock::now();
    // Due times count from the frame's start, not from the last packet, so a late wake-up sends
    // all that is overdue and delays do not add up.
    while (m_nNext < m_pSending->nCount() &&
           m_tpPaceStart + m_nsGap * static_cast<long>(m_nNext) <= tpNow) {
        vSendPacket();
    }
    if (m_nNext < m_pSending->nCount()) {
        m_timerPace.expires_at(m_tpPaceStart + m_nsGap * static_cast<long>(m_nNext));
        m_timerPace.async_wait([this](boost::system::error_code ec)
                                   TAVREL_NO_THREAD_SAFETY_ANALYSIS {
                                       if (!ec && !m_bShut) vPace();
                                   });
    } else {
        m_pSending.reset();
    }
}

void H264Output::vSendPacket() {
    // Advanced before the send, so a packet that fails is lost rather than retried, and vQueue's
    // loop comes to an end.
    const std::size_t i = m_nNext++;
    const std::size_t nSize = m_pSending->nPacketSize(i);
    if (ecSend(m_rtp, asio::buffer(m_pSending->pu8Packet(i), nSize))) return;
    ++m_u32Packets;
    // Sender reports count payload bytes only, without the RTP header.
    m_u32Octets += static_cast<std::uint32_t>(nSize - kRtpHeaderBytes);
    m_counters.u64PacketsSent.fetch_add(1, std::memory_order_relaxed);
    m_counters.u64BytesSent.fetch_add(nSize, std::memory_order_relaxed);
}

void H264Output::vSendReport() {
    if (m_bShut) return;
    SenderReport sr;
    sr.u32Ssrc = m_pPacketiser->u32Ssrc();
    // The wall clock and the RTP time are read one right after the other: the pair has to name the
    // same instant for a receiver to map timestamps to real time.
    sr.u64Ntp = u64NtpNow();
    sr.u32RtpTimestamp = u32RtpTime(Clock::now());
    sr.u32Packets = m_u32Packets;
    sr.u32Octets = m_u32Octets;
    vBuildSenderReport(sr, m_strCname, m_grRtcpOut);
    if (!ecSend(m_rtcp, asio::buffer(m_grRtcpOut)))
        m_counters.u64SenderReports.fetch_add(1, std::memory_order_relaxed);
    m_timerReport.expires_after(kReportInterval);
    m_timerReport.async_wait([this](boost::system::error_code ecWait)
                                 TAVREL_NO_THREAD_SAFETY_ANALYSIS {
                                     if (!ecWait) vSendReport();
                                 });
}

// Keeps one receive pending at a time and starts the next after the datagram is parsed, so
// m_grRtcpIn is not overwritten while in use.
void H264Output::vReceiveRtcp() {
    m_rtcp.async_receive(
        asio::buffer(m_grRtcpIn),
        [this](boost::system::error_code ec, std::size_t nSize) TAVREL_NO_THREAD_SAFETY_ANALYSIS {
            if (m_bShut || ec == asio::error::operation_aborted) return;
            // Other errors are ICMP refusals of what was sent: nothing was received.
            if (!ec) {
                const RtcpFeedback fb = feedbackFromRtcp(m_grRtcpIn.data(), nSize);
                if (!fb.bValid) {
                    m_counters.u64RtcpMalformed.fetch_add(1, std::memory_order_relaxed);
                } else {
                    m_counters.u64RtcpReceived.fetch_add(1, std::memory_order_relaxed);
                    if (fb.nKeyframeRequests > 0) {
                        m_counters.u64KeyframesRequested.fetch_add(
                            static_cast<std::uint64_t>(fb.nKeyframeRequests),
                            std::memory_order_relaxed);
                        m_bKeyframeWanted.store(true, std::memory_order_relaxed);
                    }
                }
            }
            vReceiveRtcp();
        });
}

// Runs on the network thread. vStop and the destructor may both post it, so a second run does
// nothing. Cancelling and closing end the pending operations, whose handlers then start no new
// ones, and run() returns.
void H264Output::vShutdown() {
    if (m_bShut) return;
    m_bShut = true;
    boost::system::error_code ec;
    m_timerPace.cancel();
    m_timerReport.cancel();
    m_rtcp.close(ec);
    m_rtp.close(ec);
}

}  // namespace tavrel::stream
