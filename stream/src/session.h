// One HTTP connection of a source's server: requests answered by the handler, then possibly a
// stream or a snapshot. Lives on the server thread; every member is touched there only.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "encoder.h"
#include "handler.h"
#include "jpeg.h"
#include "transport.h"

namespace tavrel::stream {

class SessionHost;

class Session final : public FrameWaiter, public std::enable_shared_from_this<Session> {
public:
    // strAddress: the client as the limits count it (an IPv6 one by its prefix, admission.h);
    // strPeer: its own address with its port; bLoopback: that address is this machine's (a
    // prefix cannot tell).
    // pTls: the server's context when it serves HTTPS.
    Session(SessionHost& host, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* pTls,
            std::uint64_t u64Id, std::string strAddress, std::string strPeer, bool bLoopback);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void vStart();
    void vClose();
    // A frame the session waited for (EncodingLease::rTakeOrWait).
    void vOnFrame(JpegRef jpeg) override;

    bool bIsViewer() const { return m_eKind != Kind::kRequest; }
    nlohmann::json jStats() const;
    void vSample(double dSeconds);

private:
    enum class Kind { kRequest, kStream, kSnapshot };
    using PartBuffers = std::array<boost::asio::const_buffer, 3>;

    void vStartTls();
    void vReadRequest();
    void vOnRequest(boost::beast::error_code ec, std::size_t nHeaderBytes);
    void vWrite(Response response);
    void vLingeringClose();
    void vLinger(std::size_t nDrained);

    // The handler's reply, one route each.
    void vAnswer(CompleteReply reply);
    void vAnswer(StreamReply reply);
    void vAnswer(SnapshotReply reply);
    void vAnswer(ControlsReply reply);

    bool bLease(EncodingKey key);
    void vAnswerStreamHead();
    void vStartStream();
    void vStreamNext();
    void vStreamReady();
    void vSendPart(JpegRef jpeg);
    void vWritePart();
    void vWatchStall();
    void vSetSendQueue(int nBytes);
    void vAdaptSendQueue(std::size_t nBytes);
    void vDrain();
    void vStartSnapshot(EncodingKey key);
    void vSendSnapshot(JpegRef jpeg);

    // The timer of the fps cap and of the snapshot deadline; a generation number makes a
    // cancelled wait that had already fired a no-op.
    template <class F>
    void vArm(std::chrono::steady_clock::duration d, F&& onExpiry);
    void vDisarm() {
        ++m_u32TimerGen;
        m_timer.cancel();
    }

    SessionHost& m_host;
    const std::uint64_t m_u64Id;
    const std::string m_strAddress;
    const std::string m_strPeer;
    const bool m_bLoopback;  // the client is on this machine
    Transport m_stream;
    boost::beast::flat_buffer m_buf;
    std::optional<RequestParser> m_parser;
    // What the answers to the request being served share, and a viewer's choices.
    ReplyCommon m_common;
    ViewParams m_params;
    Response m_response;  // the answer being written
    StreamHead m_streamHead;
    boost::asio::steady_timer m_timer;
    std::uint32_t m_u32TimerGen = 0;
    bool m_bClosed = false;
    // A request to the controls waits for the owner: the generation of the one waiting (0:
    // none), so that a late answer never lands on a later request.
    std::uint32_t m_u32ControlsGen = 0;
    std::uint32_t m_u32ControlsWaiting = 0;

    Kind m_eKind = Kind::kRequest;
    EncodingLease m_lease;  // held while streaming or waiting for a snapshot
    JpegRef m_inFlight;     // the frame being written; at most one per viewer
    std::array<char, kMaxPartHeader> m_grPartHeader{};
    std::optional<boost::beast::buffers_suffix<PartBuffers>> m_partLeft;
    // The stall watch: a viewer that takes no byte for the stall timeout is closed.
    boost::asio::steady_timer m_timerStall;
    std::chrono::steady_clock::time_point m_tpProgress;
    int m_nSendQueue = 0;          // TCP_NOTSENT_LOWAT now
    std::size_t m_nRateBytes = 0;  // handed to the kernel since m_tpRateStart
    std::chrono::steady_clock::time_point m_tpRateStart;
    bool m_bStallWatched = false;
    std::array<char, 512> m_grDrain{};
    std::uint64_t m_u64MinSeq = 0;
    std::uint64_t m_u64LastSeq = 0;
    std::chrono::steady_clock::time_point m_tpConnected;
    std::chrono::steady_clock::time_point m_tpNextAllowed;

    std::uint64_t m_u64Sent = 0;
    std::uint64_t m_u64Skipped = 0;
    std::uint64_t m_u64Bytes = 0;
    std::uint64_t m_u64SentSample = 0;
    double m_dFps = 0.0;
    std::uint64_t m_u64BytesSample = 0;
    double m_dBytesPerS = 0.0;
};

}  // namespace tavrel::stream
