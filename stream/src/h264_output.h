// The H.264 output of a source: the newest frame put, encoded on a thread of its own (frames
// that come while it is busy are skipped, never queued), sent as RTP to one receiver, with RTCP
// both ways on the port after: sender reports out, keyframe requests (PLI, FIR) in.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoder.h"
#include "figures.h"
#include "mutex.h"
#include "rtp.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class H264Output {
public:
    // Starts the output when the encoder exists and the receiver's address resolves; otherwise
    // says why on stderr, in one line, and nothing runs.
    H264Output(const Settings& settings, EncoderStage& stage, H264Counters& counters);
    // Joins the encoder thread, then the network thread.
    ~H264Output();
    H264Output(const H264Output&) = delete;
    H264Output& operator=(const H264Output&) = delete;

    // The application's thread, after every frame put: wakes the encoder, never waits for it.
    void vOnFrame();

private:
    using Clock = std::chrono::steady_clock;

    // Encoder thread.
    void vEncodeLoop();
    void vStop(const std::string& strWhy);
    std::uint32_t u32RtpTime(Clock::time_point tp) const;

    // Network thread (runs m_io).
    void vQueue(std::shared_ptr<RtpPackets> pPackets, std::chrono::nanoseconds nsInterval)
        TAVREL_REQUIRES(m_roleNet);
    void vPace() TAVREL_REQUIRES(m_roleNet);
    void vSendPacket() TAVREL_REQUIRES(m_roleNet);
    void vReceiveRtcp() TAVREL_REQUIRES(m_roleNet);
    void vSendReport() TAVREL_REQUIRES(m_roleNet);
    void vShutdown() TAVREL_REQUIRES(m_roleNet);

    const Settings& m_settings;
    EncoderStage& m_stage;
    H264Counters& m_counters;
    const Clock::time_point m_tpOrigin = Clock::now();  // RTP time 0 (plus the random base)
    std::uint32_t m_u32RtpBase = 0;
    std::string m_strCname;

    // The encoder thread waits here for a frame newer than the last it took.
    Mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bStop TAVREL_GUARDED_BY(m_mtx) = false;
    // Set by RTCP, cleared by the encoder when it forces the IDR.
    std::atomic<bool> m_bKeyframeWanted{false};

    // Network thread.
    ThreadRole m_roleNet;
    std::unique_ptr<RtpPacketiser> m_pPacketiser;  // the encoder thread's
    std::shared_ptr<RtpPackets> m_pSending TAVREL_GUARDED_BY(m_roleNet);
    std::size_t m_nNext TAVREL_GUARDED_BY(m_roleNet) = 0;
    Clock::time_point m_tpPaceStart TAVREL_GUARDED_BY(m_roleNet);
    std::chrono::nanoseconds m_nsGap TAVREL_GUARDED_BY(m_roleNet){0};
    std::uint32_t m_u32Packets TAVREL_GUARDED_BY(m_roleNet) = 0;
    std::uint32_t m_u32Octets TAVREL_GUARDED_BY(m_roleNet) = 0;
    bool m_bShut TAVREL_GUARDED_BY(m_roleNet) = false;
    std::vector<std::uint8_t> m_grRtcpIn TAVREL_GUARDED_BY(m_roleNet);
    std::vector<std::uint8_t> m_grRtcpOut TAVREL_GUARDED_BY(m_roleNet);

    boost::asio::io_context m_io{1};
    boost::asio::ip::udp::socket m_rtp{m_io};
    // Sends the reports and reads the feedback: a gateway sends its feedback back to where the
    // reports come from.
    boost::asio::ip::udp::socket m_rtcp{m_io};
    boost::asio::steady_timer m_timerPace{m_io};
    boost::asio::steady_timer m_timerReport{m_io};
    std::thread m_thNet;
    std::thread m_thEncode;
};

}  // namespace tavrel::stream
