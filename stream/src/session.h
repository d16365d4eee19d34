// One HTTP connection of a source's server: requests answered by the handler, a snapshot, or a
// stream, which its Viewer serves once the head is written. On the server thread only.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "encoding_key.h"
#include "encoding_lease.h"
#include "frame_waiter.h"
#include "handler.h"
#include "jpeg.h"
#include "thread_annotations.h"
#include "transport.h"
#include "viewer.h"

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

    bool bIsViewer() const {
        m_host.role().vAssertHere();
        return m_eKind != Kind::kRequest;
    }
    nlohmann::json jStats() const;
    void vSample(double dSeconds);

private:
    enum class Kind { kRequest, kStream, kSnapshot };

    // Every step runs on the server thread; the ones that completions enter assert it, the
    // others require it.
    void vStartTls() TAVREL_REQUIRES(m_host.role());
    void vReadRequest();
    void vOnRequest(boost::beast::error_code ec, std::size_t nHeaderBytes);
    void vWrite(Response response);
    void vLingeringClose();
    void vLinger(std::size_t nDrained);

    // The handler's reply, one route each.
    void vAnswer(CompleteReply reply) TAVREL_REQUIRES(m_host.role());
    void vAnswer(StreamReply reply) TAVREL_REQUIRES(m_host.role());
    void vAnswer(SnapshotReply reply) TAVREL_REQUIRES(m_host.role());
    void vAnswer(ControlsReply reply) TAVREL_REQUIRES(m_host.role());

    bool bLease(EncodingKey key) TAVREL_REQUIRES(m_host.role());
    void vWriteStreamHead() TAVREL_REQUIRES(m_host.role());
    void vOnStreamHeadWritten(boost::beast::error_code ec);
    void vStartSnapshot(EncodingKey key) TAVREL_REQUIRES(m_host.role());
    void vSendSnapshot(JpegRef jpeg) TAVREL_REQUIRES(m_host.role());

    // The timer of the controls' and the snapshot's deadlines; a generation number makes a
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
    ReplyCommon m_common TAVREL_GUARDED_BY(m_host.role());
    ViewParams m_params TAVREL_GUARDED_BY(m_host.role());
    Response m_response;  // the answer being written
    StreamHead m_streamHead;
    boost::asio::steady_timer m_timer;
    std::uint32_t m_u32TimerGen = 0;
    bool m_bClosed = false;
    // A request to the controls waits for the owner: the generation of the one waiting (0:
    // none), so that a late answer never lands on a later request.
    std::uint32_t m_u32ControlsGen = 0;
    std::uint32_t m_u32ControlsWaiting = 0;

    Kind m_eKind TAVREL_GUARDED_BY(m_host.role()) = Kind::kRequest;
    // Held while a snapshot waits for its frame or a stream's head is written; the viewer then
    // takes it.
    EncodingLease m_lease TAVREL_GUARDED_BY(m_host.role());
    std::array<char, 512> m_grDrain{};
    std::chrono::steady_clock::time_point m_tpConnected;
    ViewerFigures m_figures TAVREL_GUARDED_BY(m_host.role());
    // Once a stream's head is written.
    std::optional<Viewer> m_viewer TAVREL_GUARDED_BY(m_host.role());
};

}  // namespace tavrel::stream
