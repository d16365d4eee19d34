// The H.264 output seen from a small RTP/RTCP receiver of the test's own on loopback: what it
// receives must reassemble and decode into the pictures put, and its feedback must be answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "settings.h"
#include "stream_fixture.h"
#include "testsupport/unique_fd.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using namespace streamtest;
using tavrel::test::UniqueFd;

// One access unit as the receiver put it back together from its packets.
struct Unit {
    // The RTP timestamp, the same in every packet of one unit; vRtp takes a change of it as the
    // start of the next unit.
    std::uint32_t u32Timestamp = 0;
    // The NAL units in order, each behind a 0 0 0 1 start code, the form matDecode hands to
    // libavcodec.
    std::vector<std::uint8_t> grAnnexB;
    bool bIdr = false;
    bool bSps = false;
    bool bPps = false;
    std::size_t nPackets = 0;
    // Arrival times, not the sender's: tpFirst is compared with the moment a request was sent, and
    // tpLast - tpFirst shows how far the packets were spread.
    Clock::time_point tpFirst;
    Clock::time_point tpLast;
};

// Bound to loopback only. Port 0 lets the kernel choose; a port that is taken gives an empty
// descriptor, which the caller must test for.
UniqueFd fdUdp(int nPort) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(nPort));
    if (::bind(fd.nGet(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// Asks the kernel, because a socket bound to port 0 learns its number only then. If the call
// fails, the zeroed address makes the result 0.
int nBoundPort(const UniqueFd& fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd.nGet(), reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// RTP on a port of the kernel's choosing, RTCP on the one after; reassembles RFC 6184 packets
// (single NAL units and FU-A) on a thread of its own.
class Receiver {
public:
    // nPort 0: any pair of free ports.
    explicit Receiver(int nPort = 0) {
        // The port after the one the kernel chose may be taken, so a new pair is tried, up to 50
        // times. A fixed port gets one try only, and bBound() then tells whether both sockets were
        // bound.
        for (int nTry = 0; nTry < 50 && !m_rtcp; ++nTry) {
            m_rtp = fdUdp(nPort);
            const int nBound = nBoundPort(m_rtp);
            // 65535 has no port after it, so such a choice is thrown away and the loop goes on.
            if (m_rtp && nBound < 65535) m_rtcp = fdUdp(nBound + 1);
            if (nPort != 0) break;
        }
        // Started last, when both sockets have their final values: vRun reads them without the
        // lock.
        m_th = std::thread([this] { vRun(); });
    }
    bool bBound() const { return m_rtp && m_rtcp; }
    // The thread uses the sockets and all the shared state, so it must have ended before the
    // members are destroyed. It sees the flag within about 20 ms, the timeout of its poll.
    ~Receiver() {
        m_bStop = true;
        m_th.join();
    }

    int nPort() const { return nBoundPort(m_rtp); }

    // A copy, so a test can walk it while the thread goes on adding. It holds finished units only;
    // the one still being put together stays in m_optUnit.
    std::vector<Unit> grUnits() {
        std::lock_guard lk(m_mtx);
        return m_grUnits;
    }
    std::size_t nUnits() {
        std::lock_guard lk(m_mtx);
        return m_grUnits.size();
    }
    std::vector<std::vector<std::uint8_t>> grReports() {
        std::lock_guard lk(m_mtx);
        return m_grReports;
    }
    // 0 until the first RTP packet has come, so wait for a unit before building a request with it.
    std::uint32_t u32Ssrc() {
        std::lock_guard lk(m_mtx);
        return m_u32Ssrc;
    }
    // Faults seen in the packets: wrong version or type, oversized, gaps, a frame without its
    // marker, a fragment out of place.
    std::vector<std::string> grFaults() {
        std::lock_guard lk(m_mtx);
        return m_grFaults;
    }

    // To the address the sender reports came from (none before the first).
    bool bSendRtcp(const std::vector<std::uint8_t>& gr) {
        sockaddr_in a{};
        {
            std::lock_guard lk(m_mtx);
            if (!m_optReportFrom) return false;
            a = *m_optReportFrom;
        }
        return ::sendto(m_rtcp.nGet(), gr.data(), gr.size(), 0, reinterpret_cast<sockaddr*>(&a),
                        sizeof a) == static_cast<ssize_t>(gr.size());
    }

private:
    void vRun() {
        // Larger than any UDP datagram, so none is cut short and an oversized payload is seen at
        // its true size.
        std::vector<std::uint8_t> gr(65536);
        while (!m_bStop) {
            pollfd grPoll[2] = {{m_rtp.nGet(), POLLIN, 0}, {m_rtcp.nGet(), POLLIN, 0}};
            // The timeout is what lets the loop look at m_bStop when nothing arrives; an error is
            // simply tried again.
            if (::poll(grPoll, 2, 20) <= 0) continue;
            if (grPoll[0].revents & POLLIN) {
                const ssize_t n = ::recv(m_rtp.nGet(), gr.data(), gr.size(), 0);
                if (n > 0) vRtp(gr.data(), static_cast<std::size_t>(n));
            }
            if (grPoll[1].revents & POLLIN) {
                sockaddr_in a{};
                socklen_t nA = sizeof a;
                const ssize_t n = ::recvfrom(m_rtcp.nGet(), gr.data(), gr.size(), 0,
                                             reinterpret_cast<sockaddr*>(&a), &nA);
                if (n > 0) {
                    std::lock_guard lk(m_mtx);
                    m_grReports.emplace_back(gr.begin(), gr.begin() + n);
                    // The newest sender wins. Until this is set, bSendRtcp has nowhere to send and
                    // returns false.
                    m_optReportFrom = a;
                }
            }
        }
    }

    // Call with m_mtx held, as vRtp does. The cap keeps a stream that is wrong in every packet
    // from filling the test's output.
    void vFault(std::string s) {
        if (m_grFaults.size() < 20) m_grFaults.push_back(std::move(s));
    }

    // With bStart, a start code goes first. A fragmented NAL unit is added in several calls, and
    // only the one with its rebuilt header may set bStart, or the decoder would see several units.
    static void vNal(Unit& u, const std::uint8_t* p, std::size_t n, bool bStart) {
        if (bStart) u.grAnnexB.insert(u.grAnnexB.end(), {0, 0, 0, 1});
        u.grAnnexB.insert(u.grAnnexB.end(), p, p + n);
    }

    void vRtp(const std::uint8_t* p, std::size_t n) {
        const auto tp = Clock::now();
        // Held for the whole packet, so that no reader sees a unit added but its sequence number
        // or faults not yet noted.
        std::lock_guard lk(m_mtx);
        // 14 bytes are the fixed 12-byte RTP header and two of payload; the FU-A branch reads
        // pl[1] and subtracts 2 from the length on the strength of this. Version 2 is in the top
        // two bits, payload type 96 in the low seven of the second byte. A refused packet leaves
        // the sequence state as it was.
        if (n < 14 || (p[0] >> 6) != 2 || (p[1] & 0x7f) != 96) return vFault("not H.264 RTP");
        if (n - 12 > 1200) vFault("payload over 1200 bytes");
        const bool bMarker = (p[1] & 0x80) != 0;
        const std::uint16_t u16Seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
        const std::uint32_t u32Ts =
            static_cast<std::uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
        const std::uint32_t u32Ssrc =
            static_cast<std::uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
        // The cast to 16 bits makes the wrap count as consecutive: after 65535 comes 0. The first
        // packet has nothing to follow, hence m_bAny.
        if (m_bAny && u16Seq != static_cast<std::uint16_t>(m_u16Seq + 1)) vFault("sequence gap");
        if (m_bAny && u32Ssrc != m_u32Ssrc) vFault("SSRC changed");
        m_bAny = true;
        m_u16Seq = u16Seq;
        m_u32Ssrc = u32Ssrc;
        // A new timestamp while a unit is open means its last packet came without the marker bit.
        // The partial unit is dropped and never reaches m_grUnits.
        if (m_optUnit && m_optUnit->u32Timestamp != u32Ts) {
            vFault("frame without its marker");
            m_optUnit.reset();
        }
        if (!m_optUnit) {
            m_optUnit.emplace();
            m_optUnit->u32Timestamp = u32Ts;
            m_optUnit->tpFirst = tp;
        }
        Unit& u = *m_optUnit;
        ++u.nPackets;
        u.tpLast = tp;
        const std::uint8_t* pl = p + 12;
        const std::size_t nl = n - 12;
        const std::uint8_t u8Type = pl[0] & 0x1f;
        std::uint8_t u8NalType = u8Type;
        // Type 28 is FU-A: the first byte is only an indicator, and the second carries the start
        // bit (0x80), the end bit (0x40) and the real NAL type.
        if (u8Type == 28) {
            const bool bS = (pl[1] & 0x80) != 0;
            const bool bE = (pl[1] & 0x40) != 0;
            u8NalType = pl[1] & 0x1f;
            if (bS) {
                if (m_bInFu) vFault("fragment started twice");
                // The original NAL header is not sent, so it is put together again: the top three
                // bits of the indicator and the type of the FU header. Indicator 0x7c and FU
                // header 0x85 give 0x60 | 5 = 0x65, an IDR slice.
                const std::uint8_t u8Header = static_cast<std::uint8_t>((pl[0] & 0xe0) | u8NalType);
                vNal(u, &u8Header, 1, true);
                m_bInFu = true;
            } else if (!m_bInFu) {
                vFault("fragment without its start");
            }
            // Skips the indicator and the FU header. The middle and last fragments are added
            // without a start code, right behind the bytes before them.
            vNal(u, pl + 2, nl - 2, false);
            if (bE) m_bInFu = false;
            if (bMarker && !bE) vFault("marker inside a fragmented NAL unit");
        } else if (u8Type >= 1 && u8Type <= 23) {
            if (m_bInFu) vFault("fragment without its end");
            m_bInFu = false;
            vNal(u, pl, nl, true);
        } else {
            vFault("packet type the sender does not use");
        }
        // Gathered over the packets of the unit, since parameter sets (7 and 8) and the IDR slice
        // (5) come as separate NAL units. For fragments this is the type from the FU header, not
        // 28.
        u.bIdr |= u8NalType == 5;
        u.bSps |= u8NalType == 7;
        u.bPps |= u8NalType == 8;
        // The marker ends the access unit, and only now does it become visible to grUnits and
        // nUnits. u refers into m_optUnit, so the move must come before the reset.
        if (bMarker) {
            m_grUnits.push_back(std::move(u));
            m_optUnit.reset();
        }
    }

    UniqueFd m_rtp;
    UniqueFd m_rtcp;
    std::atomic<bool> m_bStop{false};
    // Guards the members from here down to m_u32Ssrc, which the thread writes and the tests read.
    // The sockets do not change once the thread runs and need no lock.
    std::mutex m_mtx;
    std::vector<Unit> m_grUnits;
    std::optional<Unit> m_optUnit;
    std::vector<std::vector<std::uint8_t>> m_grReports;
    std::optional<sockaddr_in> m_optReportFrom;
    std::vector<std::string> m_grFaults;
    bool m_bAny = false;
    bool m_bInFu = false;
    std::uint16_t m_u16Seq = 0;
    std::uint32_t m_u32Ssrc = 0;
    std::thread m_th;
};

// libavcodec's own H.264 decoder, to the luma plane.
class Decoder {
public:
    // Does not report a failure itself; check bOpen() before the first matDecode.
    Decoder() {
        const AVCodec* p = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_pContext = avcodec_alloc_context3(p);
        m_pFrame = av_frame_alloc();
        m_pPacket = av_packet_alloc();
        m_bOpen = avcodec_open2(m_pContext, p, nullptr) == 0;
    }
    ~Decoder() {
        av_packet_free(&m_pPacket);
        av_frame_free(&m_pFrame);
        avcodec_free_context(&m_pContext);
    }
    bool bOpen() const { return m_bOpen; }

    // The picture of one access unit; empty when it does not decode.
    cv::Mat matDecode(const std::vector<std::uint8_t>& gr) {
        // The packet only borrows the caller's bytes and holds no reference of its own, so
        // av_packet_free in the destructor does not touch them.
        m_pPacket->data = const_cast<std::uint8_t*>(gr.data());
        m_pPacket->size = static_cast<int>(gr.size());
        if (avcodec_send_packet(m_pContext, m_pPacket) < 0) return {};
        // One picture is expected for each unit sent. A stream that made the decoder hold frames
        // back would give an empty picture here, and the test would fail.
        if (avcodec_receive_frame(m_pContext, m_pFrame) < 0) return {};
        // Wraps the decoder's own memory. The row step is linesize, which may be larger than the
        // width.
        const cv::Mat y(m_pFrame->height, m_pFrame->width, CV_8UC1, m_pFrame->data[0],
                        static_cast<std::size_t>(m_pFrame->linesize[0]));
        // The copy must come before the unref, which gives the memory under y back to the decoder.
        cv::Mat out = y.clone();
        av_frame_unref(m_pFrame);
        return out;
    }

private:
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    bool m_bOpen = false;
};

// A picture that moves slowly: a gradient, a bar and a square two pixels further each frame.
cv::Mat matSlow(int nWidth, int nHeight, int k) {
    cv::Mat m(nHeight, nWidth, CV_8UC1);
    for (int y = 0; y < nHeight; ++y) {
        for (int x = 0; x < nWidth; ++x) {
            // Stays within a byte: at 320x240 the largest value is 30 + 149 + 49 = 228, still
            // below the 240 of the square.
            m.at<std::uint8_t>(y, x) =
                static_cast<std::uint8_t>(30 + x * 150 / nWidth + y * 50 / nHeight);
        }
    }
    // Wraps so that the square stays inside the picture: 320 wide, k = 139 gives 278 and k = 140
    // starts again at 0. The width must be more than 40.
    const int x0 = (2 * k) % (nWidth - 40);
    cv::rectangle(m, cv::Rect(x0, nHeight / 3, 40, 40), cv::Scalar(240), cv::FILLED);
    cv::rectangle(m, cv::Rect(0, nHeight - 20, nWidth, 8), cv::Scalar(10), cv::FILLED);
    return m;
}

// matSlow's frames at nFps on a thread of its own, each one kept.
Putter putterSlow(cs::CvSource& source, int nWidth, int nHeight, int nFps) {
    return Putter(
        source, [nWidth, nHeight](int n) { return matSlow(nWidth, nHeight, n); },
        std::chrono::microseconds(1000000 / nFps), Pace::kSteady, true);
}

// A picture loss indication: version 2 with format 1, type 206, length 2 (12 bytes in words, less
// one), sender SSRC 1, then the media SSRC in network order.
std::vector<std::uint8_t> grPli(std::uint32_t u32Media) {
    return {0x81,
            206,
            0,
            2,
            0,
            0,
            0,
            1,
            static_cast<std::uint8_t>(u32Media >> 24),
            static_cast<std::uint8_t>(u32Media >> 16),
            static_cast<std::uint8_t>(u32Media >> 8),
            static_cast<std::uint8_t>(u32Media)};
}

// A full intra request: format 4 of type 206, length 4 for 20 bytes. The media SSRC of the header
// stays 0; the stream is named in the entry after it, followed by the request's sequence number
// and three reserved bytes.
std::vector<std::uint8_t> grFir(std::uint32_t u32Media, std::uint8_t u8Seq) {
    return {0x84,
            206,
            0,
            4,
            0,
            0,
            0,
            1,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(u32Media >> 24),
            static_cast<std::uint8_t>(u32Media >> 16),
            static_cast<std::uint8_t>(u32Media >> 8),
            static_cast<std::uint8_t>(u32Media),
            u8Seq,
            0,
            0,
            0};
}

// A receiver report without report blocks.
const std::vector<std::uint8_t> kRr = {0x80, 201, 0, 1, 0, 0, 0, 1};

// Asks every 5 ms until kTimeout has passed; false means it never held. What pred stored on its
// last call remains, which is how the tests print the last statistics on a failure.
template <class Pred>
bool bUntil(Pred pred) {
    const auto tpEnd = Clock::now() + kTimeout;
    while (Clock::now() < tpEnd) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A null value when the statistics cannot be read or have no h264 part. Check is_object() before
// converting a field with get, which throws on null.
nlohmann::json jH264(int nPort) {
    auto j = jStats(nPort);
    return j.is_object() && j.contains("h264") ? j["h264"] : nlohmann::json();
}

// Lines of stderr about the H.264 output, and how many of them also name `what`.
std::pair<std::size_t, std::size_t> nH264Lines(const std::string& strErr, const std::string& what) {
    std::size_t nLines = 0;
    std::size_t nNaming = 0;
    for (std::size_t i = 0; i < strErr.size();) {
        const std::size_t nEnd = strErr.find('\n', i);
        const std::string line = strErr.substr(i, nEnd - i);
        // Matches "H.264" and "h264" as well as "libx264", so a message counts whichever way it
        // names the output.
        if (line.find("264") != std::string::npos) {
            ++nLines;
            if (line.find(what) != std::string::npos) ++nNaming;
        }
        // A last line without a newline counts too, and then ends the loop.
        i = nEnd == std::string::npos ? strErr.size() : nEnd + 1;
    }
    return {nLines, nNaming};
}

// The receiver is a member, so it is bound before SetUp runs and its port can go into the
// environment. A test makes its sources after that, with the variables in place.
class H264 : public Stream {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kFps = 30;

    void SetUp() override {
        Stream::SetUp();
        ::setenv("TAVREL_H264_RTP", ("127.0.0.1:" + std::to_string(m_receiver.nPort())).c_str(), 1);
        ::setenv("TAVREL_H264_FPS", std::to_string(kFps).c_str(), 1);
    }

    // Index of the first unit whose first packet came after tp.
    static std::size_t nFirstAfter(const std::vector<Unit>& gr, Clock::time_point tp) {
        // Units are in order of arrival, so the first one past tp ends the search. The result is
        // gr.size() when none has come yet; check before using it as an index.
        std::size_t i = 0;
        while (i < gr.size() && gr[i].tpFirst <= tp) ++i;
        return i;
    }

    // Waits until the last IDR is older than the keyframe gap, so that a request now is
    // answered at once.
    void vWaitPastLastIdr() {
        const auto gr = m_receiver.grUnits();
        // Without any IDR this stays at the clock's epoch and the sleep below returns at once.
        auto tpIdr = Clock::time_point();
        for (const Unit& u : gr) {
            if (u.bIdr) tpIdr = u.tpFirst;
        }
        // The 0.5 s gap between forced keyframes and 100 ms to spare.
        std::this_thread::sleep_until(tpIdr + 600ms);
    }

    Receiver m_receiver;
};

TEST_F(H264, PacketsReassembleIntoFramesThatDecodeToThePicturesPut) {
    cs::CvSource s = source(kWidth, kHeight);
    const int nPort = tavrel::stream::nServerPort(s);
    Putter putter = putterSlow(s, kWidth, kHeight, kFps);
    ASSERT_TRUE(bUntil([&] { return m_receiver.nUnits() >= 45; }));
    // Stops the pictures first, or the count of encoded frames would keep moving ahead of the
    // units received.
    putter.nStop();
    // Everything encoded has arrived (loopback loses nothing): the figures match what came.
    nlohmann::json j;
    ASSERT_TRUE(bUntil([&] {
        j = jH264(nPort);
        return j.is_object() && j["frames_encoded"] == m_receiver.nUnits();
    })) << j.dump();
    const auto grUnits = m_receiver.grUnits();
    const auto grPut = putter.grKept();
    EXPECT_EQ(m_receiver.grFaults(), std::vector<std::string>());
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["fps"], kFps);
    std::size_t nPackets = 0;
    std::size_t nBytes = 0;
    for (const Unit& u : grUnits) nPackets += u.nPackets;
    EXPECT_EQ(j["packets_sent"], nPackets);
    // The decoder starts with this unit, so it must not depend on an earlier one.
    ASSERT_TRUE(grUnits.front().bIdr);
    std::size_t nIdr = 0;
    for (const Unit& u : grUnits) {
        nIdr += u.bIdr ? 1 : 0;
        nBytes += u.grAnnexB.size();
        // Every IDR can be joined at: the parameter sets come with it.
        if (u.bIdr) {
            EXPECT_TRUE(u.bSps && u.bPps);
        }
    }
    EXPECT_EQ(j["keyframes_sent"], nIdr);
    // Paced: a frame's packets are spread over half its interval, not sent in one burst (the
    // median frame of several packets; a late sender thread only spreads them more).
    std::vector<double> grSpreadMs;
    for (const Unit& u : grUnits) {
        // One or two packets say little about pacing, so only units of three or more are measured.
        if (u.nPackets >= 3) {
            grSpreadMs.push_back(
                std::chrono::duration<double, std::milli>(u.tpLast - u.tpFirst).count());
        }
    }
    ASSERT_GE(grSpreadMs.size(), 10u);
    std::nth_element(grSpreadMs.begin(), grSpreadMs.begin() + grSpreadMs.size() / 2,
                     grSpreadMs.end());
    // 1000 / 30 / 6 is about 5.6 ms, a third of the 16.7 ms that half an interval lasts. Packets
    // sent in one burst over loopback would lie much closer together.
    EXPECT_GT(grSpreadMs[grSpreadMs.size() / 2], 1000.0 / kFps / 6);
    // nBytes has a 4-byte start code for each NAL unit but none of the 12-byte RTP headers, so the
    // bytes sent come out larger.
    EXPECT_GT(j["bytes_sent"].get<std::size_t>(), nBytes);

    // Every frame decodes to one of the pictures put; a decoded frame is compared with the
    // closest of them (the stream skips frames when the encoder is busy).
    Decoder decoder;
    ASSERT_TRUE(decoder.bOpen());
    double dWorst = 1000.0;
    std::size_t nDecoded = 0;
    std::uint32_t u32LastTs = grUnits.front().u32Timestamp;
    for (std::size_t i = 0; i < grUnits.size(); ++i) {
        if (i > 0) {
            // The signed difference survives the wrap of the 32-bit timestamp: from 0xfffffff0 to
            // 0x00000ba8 is +3000, one frame at 90 kHz and 30 fps.
            EXPECT_GT(static_cast<std::int32_t>(grUnits[i].u32Timestamp - u32LastTs), 0);
            u32LastTs = grUnits[i].u32Timestamp;
        }
        // Units are decoded in order and none left out, since later frames are built on earlier
        // ones.
        const cv::Mat got = decoder.matDecode(grUnits[i].grAnnexB);
        ASSERT_FALSE(got.empty()) << "frame " << i;
        ASSERT_EQ(got.size(), cv::Size(kWidth, kHeight));
        ++nDecoded;
        double dBest = 0.0;
        // The highest PSNR is the closest picture put; dWorst then keeps the lowest of these over
        // all frames, so a single damaged frame fails the test.
        for (const cv::Mat& m : grPut) dBest = std::max(dBest, cv::PSNR(m, got));
        dWorst = std::min(dWorst, dBest);
    }
    EXPECT_EQ(nDecoded, grUnits.size());
    // Bound: 30 dB on this slow picture at 2 Mbit/s (libx264 gives well above 40).
    EXPECT_GT(dWorst, 30.0);

    // Sender reports arrive on the RTCP port, for this stream.
    const auto grReports = m_receiver.grReports();
    ASSERT_FALSE(grReports.empty());
    for (const auto& r : grReports) {
        // The shortest sender report: a 4-byte header, the SSRC and 20 bytes of sender
        // information. Type 200 is checked below.
        ASSERT_GE(r.size(), 28u);
        EXPECT_EQ(r[0] >> 6, 2);
        EXPECT_EQ(r[1], 200);
        const std::uint32_t u32Ssrc =
            static_cast<std::uint32_t>(r[4]) << 24 | r[5] << 16 | r[6] << 8 | r[7];
        EXPECT_EQ(u32Ssrc, m_receiver.u32Ssrc());
    }
}

TEST_F(H264, KeyframeRequestsAreAnsweredWithinTwoFramesAndRateLimited) {
    cs::CvSource s = source(kWidth, kHeight);
    const int nPort = tavrel::stream::nServerPort(s);
    Putter putter = putterSlow(s, kWidth, kHeight, kFps);
    // A report must have come as well as frames, since bSendRtcp sends to the address it came
    // from.
    ASSERT_TRUE(
        bUntil([&] { return m_receiver.nUnits() >= 10 && !m_receiver.grReports().empty(); }));
    const std::uint32_t u32Ssrc = m_receiver.u32Ssrc();

    // A PLI, then a FIR, each sent to where the reports come from: an IDR within two frames.
    const std::vector<std::vector<std::uint8_t>> grRequests = {grPli(u32Ssrc), grFir(u32Ssrc, 1)};
    for (const auto& req : grRequests) {
        // A request sooner than this would fall into the gap after the previous IDR and be
        // answered late, by design of the rate limit.
        vWaitPastLastIdr();
        const auto tpSent = Clock::now();
        ASSERT_TRUE(m_receiver.bSendRtcp(req));
        std::size_t nFrom = 0;
        ASSERT_TRUE(bUntil([&] {
            const auto gr = m_receiver.grUnits();
            nFrom = nFirstAfter(gr, tpSent);
            // Three units past the request, so that nFrom and nFrom + 1 both exist below. Units
            // are only ever appended, so the index also holds for the newer copy.
            return gr.size() >= nFrom + 3;
        }));
        const auto gr = m_receiver.grUnits();
        EXPECT_TRUE(gr[nFrom].bIdr || gr[nFrom + 1].bIdr) << "request " << req[0];
    }
    const auto jBefore = jH264(nPort);
    EXPECT_EQ(jBefore["keyframes_requested"], 2);
    EXPECT_EQ(jBefore["keyframes_forced"], 2);

    // A burst of 100: one IDR at once, then at most one per 0.5 s while requests keep coming.
    vWaitPastLastIdr();
    const auto tpBurst = Clock::now();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(m_receiver.bSendRtcp(grPli(u32Ssrc)));
    const auto tpWindow = 1300ms;
    std::this_thread::sleep_until(tpBurst + tpWindow);
    const auto gr = m_receiver.grUnits();
    std::vector<std::uint32_t> grIdrTs;
    for (std::size_t i = nFirstAfter(gr, tpBurst);
         i < gr.size() && gr[i].tpFirst < tpBurst + tpWindow; ++i) {
        if (gr[i].bIdr) grIdrTs.push_back(gr[i].u32Timestamp);
    }
    EXPECT_GE(grIdrTs.size(), 1u);
    // IDRs at about 0, 0.5 and 1.0 s fit into the window; a fourth would come at 1.5 s.
    EXPECT_LE(grIdrTs.size(), 3u);  // 1 + 1.3 s / 0.5 s
    for (std::size_t i = 1; i < grIdrTs.size(); ++i) {
        // 0.5 s apart, less two frames of scheduling between putting and encoding.
        EXPECT_GE(grIdrTs[i] - grIdrTs[i - 1], 90000u / 2 - 2 * 90000u / kFps);
    }
    // The 2 single requests and the burst of 100: requests held back by the rate limit are counted
    // too.
    EXPECT_TRUE(bUntil([&] { return jH264(nPort)["keyframes_requested"] == 102; }));
}

TEST_F(H264, MalformedRtcpIsCountedAndIgnored) {
    cs::CvSource s = source(kWidth, kHeight);
    const int nPort = tavrel::stream::nServerPort(s);
    Putter putter = putterSlow(s, kWidth, kHeight, kFps);
    ASSERT_TRUE(bUntil([&] { return !m_receiver.grReports().empty(); }));
    const std::uint32_t u32Ssrc = 1;
    // Its first packet is a proper PLI, but the datagram as a whole must be refused:
    // keyframes_requested is expected to stay 0.
    auto grPliThenJunk = grPli(u32Ssrc);
    grPliThenJunk.insert(grPliThenJunk.end(), {0x80, 201, 0, 5});  // says 24 bytes, has 4
    auto grPadded = grPli(u32Ssrc);
    grPadded[0] |= 0x20;  // padding bit, and a pad count larger than the packet
    // The last byte of a padded packet is its pad count, here in place of the low byte of the
    // media SSRC: 40 in a packet of 12 bytes.
    grPadded.back() = 40;
    const std::vector<std::vector<std::uint8_t>> grBad = {
        {0x00},                                                 // shorter than a header
        {0x40, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1},              // version 1
        {0x81, 206, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1},              // length beyond the datagram
        {0x81, 206, 0, 1, 0, 0, 0, 1},                          // PLI without its media SSRC
        {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},  // FIR with half an entry
        {0x80, 96, 0, 1, 0, 0, 0, 1},                           // RTP, not RTCP
        grPliThenJunk,
        grPadded,
    };
    for (const auto& d : grBad) ASSERT_TRUE(m_receiver.bSendRtcp(d));
    // One good report after the bad ones shows that RTCP is still read, and that only accepted
    // datagrams go into rtcp_received.
    ASSERT_TRUE(m_receiver.bSendRtcp(kRr));
    nlohmann::json j;
    EXPECT_TRUE(bUntil([&] {
        j = jH264(nPort);
        return j["rtcp_malformed"] == grBad.size() && j["rtcp_received"] == 1;
    })) << j.dump();
    EXPECT_EQ(j["keyframes_requested"], 0);
    EXPECT_EQ(j["running"], true);
}

TEST_F(H264, NoReceiverListeningChangesNothingForMjpeg) {
    // Nothing on the ports: every datagram brings back an ICMP refusal.
    int nFree = 0;
    {
        // Bound only to find a pair of ports that was free a moment ago; the end of the block
        // closes both again.
        Receiver gone;
        nFree = gone.nPort();
    }
    ::setenv("TAVREL_H264_RTP", ("127.0.0.1:" + std::to_string(nFree)).c_str(), 1);
    // Made after the variable is changed, so that this source sends to the closed ports and not to
    // m_receiver.
    cs::CvSource s = source(kWidth, kHeight);
    const int nPort = tavrel::stream::nServerPort(s);
    Putter putter = putterSlow(s, kWidth, kHeight, kFps);
    nlohmann::json j;
    EXPECT_TRUE(bUntil([&] {
        j = jH264(nPort);
        return j.is_object() && j["frames_encoded"].get<int>() >= 20;
    })) << j.dump();
    EXPECT_EQ(j["running"], true);
    const auto r = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
}

TEST_F(H264, UnknownEncoderSaysSoOnceAndMjpegGoesOn) {
    ::setenv("TAVREL_H264_ENCODER", "no_such_h264_encoder", 1);
    // Capturing starts before the source exists, so a message at its creation is caught as well as
    // one at the first frame.
    testing::internal::CaptureStderr();
    cs::CvSource s = frc::CameraServer::PutVideo("Vision", kWidth, kHeight);
    const int nPort = tavrel::stream::nServerPort(s);
    {
        // The block ends the putting before the captured text is read.
        Putter putter = putterSlow(s, kWidth, kHeight, kFps);
        std::this_thread::sleep_for(200ms);
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    const auto [nLines, nNaming] = nH264Lines(strErr, "no_such_h264_encoder");
    // 200 ms at 30 fps are about six frames, so a message for each frame would show up as several
    // lines.
    EXPECT_EQ(nLines, 1u) << strErr;
    EXPECT_EQ(nNaming, 1u) << strErr;
    const auto r = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    const auto j = jH264(nPort);
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["frames_encoded"], 0);
    EXPECT_TRUE(m_receiver.grReports().empty());
}

TEST_F(H264, EncoderThatFailsMidRunSaysSoOnceAndMjpegGoesOn) {
    cs::CvSource s = source(kWidth, kHeight);
    const int nPort = tavrel::stream::nServerPort(s);
    {
        Putter putter = putterSlow(s, kWidth, kHeight, kFps);
        // The encoder must have worked first, or this would only repeat the case of one that never
        // opens.
        ASSERT_TRUE(bUntil([&] { return m_receiver.nUnits() >= 5; }));
    }
    // Frames wider than H.264 allows: the encoder for the new size cannot be opened.
    testing::internal::CaptureStderr();
    cv::Mat wide(16, 17000, CV_8UC1, cv::Scalar(90));
    // Several frames of the bad size, so that a message repeated for each would be noticed.
    for (int i = 0; i < 5; ++i) {
        s.PutFrame(wide);
        std::this_thread::sleep_for(20ms);
    }
    nlohmann::json j;
    // Kept in a variable and asserted only after the capture has ended: an ASSERT here would
    // return with stderr still redirected.
    const bool bStopped = bUntil([&] {
        j = jH264(nPort);
        return j.is_object() && j["running"] == false;
    });
    {
        // Frames of the old size again: the output must stay off and say nothing more.
        Putter putter = putterSlow(s, kWidth, kHeight, kFps);
        std::this_thread::sleep_for(300ms);
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bStopped) << j.dump();
    const auto [nLines, nNaming] = nH264Lines(strErr, "libx264");
    EXPECT_EQ(nLines, 1u) << strErr;
    EXPECT_EQ(nNaming, 1u) << strErr;
    // Nothing more is encoded; MJPEG serves the frames put since.
    const auto nEncoded = jH264(nPort)["frames_encoded"];
    const auto r = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    EXPECT_EQ(jH264(nPort)["frames_encoded"], nEncoded);
}

TEST_F(H264, SecondSourceSendsTwoPortsFurther) {
    // The receiver has port n for RTP and n + 1 for RTCP, so the second stream goes to n + 2 and n
    // + 3. These are fixed numbers, and another program may hold them.
    Receiver second(m_receiver.nPort() + 2);
    if (!second.bBound()) GTEST_SKIP() << "the two ports after the receiver's are taken";
    // The order matters: the first source made gets the configured port, the next one the pair
    // after it.
    cs::CvSource s1 = source(kWidth, kHeight, "One");
    cs::CvSource s2 = source(kWidth, kHeight, "Two");
    Putter p1 = putterSlow(s1, kWidth, kHeight, kFps);
    Putter p2 = putterSlow(s2, kWidth, kHeight, kFps);
    EXPECT_TRUE(bUntil([&] { return m_receiver.nUnits() >= 5 && second.nUnits() >= 5; }));
    // Each stream has its own SSRC; a mix of the two on one port would also show as "SSRC changed"
    // among the faults.
    EXPECT_NE(m_receiver.u32Ssrc(), second.u32Ssrc());
    EXPECT_EQ(m_receiver.grFaults(), std::vector<std::string>());
    EXPECT_EQ(second.grFaults(), std::vector<std::string>());
}

// Uses the plain Stream fixture, since only the reading of the environment is tested and nothing
// is sent.
TEST_F(Stream, H264SettingsTakeOnlyWhatTheyCanUse) {
    struct Case {
        const char* pszRtp;
        const char* pszHost;  // nullptr: refused, the output stays off
        int nPort;
    };
    const Case grCases[] = {
        {"127.0.0.1:5004", "127.0.0.1", 5004},
        {"gateway.local:6000", "gateway.local", 6000},
        {"[::1]:5004", "::1", 5004},
        {"127.0.0.1:65534", "127.0.0.1", 65534},
        {"127.0.0.1:65535", nullptr, 0},  // no port left for RTCP
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {":5004", nullptr, 0},
        {"::1:5004", nullptr, 0},  // IPv6 without brackets
        {"[]:5004", nullptr, 0},
        {"127.0.0.1:50x", nullptr, 0},
    };
    // Each case overwrites the same variable, so a refused address must not leave the one before
    // it in force.
    for (const Case& c : grCases) {
        ::setenv("TAVREL_H264_RTP", c.pszRtp, 1);
        const auto st = tavrel::stream::settingsFromEnvironment("Vision", 320, 240);
        EXPECT_EQ(st.bH264(), c.pszHost != nullptr) << c.pszRtp;
        if (c.pszHost != nullptr) {
            EXPECT_EQ(st.strH264Host, c.pszHost) << c.pszRtp;
            EXPECT_EQ(st.nH264Port, c.nPort) << c.pszRtp;
        }
    }
    // The others keep their defaults on values they cannot use.
    ::setenv("TAVREL_H264_BITRATE", "5", 1);
    ::setenv("TAVREL_H264_FPS", "0", 1);
    // TAVREL_H264_RTP still holds the last, refused case, so the other settings are read whether
    // or not the output is on.
    const auto st = tavrel::stream::settingsFromEnvironment("Vision", 320, 240);
    EXPECT_EQ(st.nH264Bitrate, tavrel::stream::Settings().nH264Bitrate);
    EXPECT_EQ(st.nH264Fps, 0);
    EXPECT_EQ(st.strH264Encoder, "libx264");
    ::setenv("TAVREL_H264_BITRATE", "500000", 1);
    ::setenv("TAVREL_H264_FPS", "30", 1);
    ::setenv("TAVREL_H264_ENCODER", "h264_v4l2m2m", 1);
    const auto st2 = tavrel::stream::settingsFromEnvironment("Vision", 320, 240);
    EXPECT_EQ(st2.nH264Bitrate, 500000);
    EXPECT_EQ(st2.nH264Fps, 30);
    EXPECT_EQ(st2.strH264Encoder, "h264_v4l2m2m");
}

}  // namespace
