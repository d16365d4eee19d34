#include "session.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "session_host.h"
#include "tls.h"

namespace tavrel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Session::Session(SessionHost& host, tcp::socket socket, asio::ssl::context* pTls,
                 std::uint64_t u64Id, std::string strAddress, std::string strPeer, bool bLoopback)
    : m_host(host),
      m_u64Id(u64Id),
      m_strAddress(std::move(strAddress)),
      m_strPeer(std::move(strPeer)),
      m_bLoopback(bLoopback),
      m_stream(std::move(socket), pTls),
      m_buf(2 * kMaxHeaderBytes),
      m_timer(host.io()),
      m_tpConnected(std::chrono::steady_clock::now()) {
    boost::system::error_code ec;
    m_stream.socket().set_option(tcp::no_delay(true), ec);
    vSetSendQueue(m_stream.socket(), m_host.settings().nSendQueueBytes);
}

Session::~Session() {
    m_host.role().vAssertHere();
    m_host.vForget(m_u64Id);
}

void Session::vStart() {
    m_host.role().vAssertHere();
    if (m_stream.bTls()) {
        vStartTls();
    } else {
        vReadRequest();
    }
}

// The handshake under the request's deadline. Its first bytes are read here, as a plain HTTP
// request instead gets a plain answer saying so, not a dropped connection.
void Session::vStartTls() {
    m_stream.expires_after(m_host.settings().msRequestTimeout);
    m_stream.tcp().async_read_some(
        asio::buffer(m_grDrain), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec || self->m_bClosed) {
                self->vClose();
                return;
            }
            if (static_cast<unsigned char>(self->m_grDrain[0]) != kTlsHandshakeByte) {
                self->m_response = responsePlainHttpOnTls();
                beast::http::async_write(
                    self->m_stream.tcp(), self->m_response,
                    [self](beast::error_code, std::size_t) { self->vClose(); });
                return;
            }
            self->m_stream.vHandshake(asio::buffer(self->m_grDrain.data(), n),
                                      [self](beast::error_code ecHandshake, std::size_t) {
                                          if (ecHandshake || self->m_bClosed) {
                                              self->vClose();
                                          } else {
                                              self->vReadRequest();
                                          }
                                      });
        });
}

template <class F>
void Session::vArm(std::chrono::steady_clock::duration d, F&& onExpiry) {
    const std::uint32_t u32Gen = ++m_u32TimerGen;
    m_timer.expires_after(d);
    m_timer.async_wait([self = shared_from_this(), u32Gen,
                        f = std::forward<F>(onExpiry)](boost::system::error_code ec) mutable {
        if (ec || u32Gen != self->m_u32TimerGen || self->m_bClosed) return;
        f();
    });
}

void Session::vClose() {
    m_host.role().vAssertHere();
    if (m_bClosed) return;
    m_bClosed = true;
    const auto self = shared_from_this();  // dropping the waits below may release the last owner
    vDisarm();
    if (m_viewer) m_viewer->vStop();
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.close();
    m_lease.vReset();
    m_host.vForget(m_u64Id);
}

void Session::vReadRequest() {
    m_host.role().vAssertHere();
    m_eKind = Kind::kRequest;
    m_host.vSetIdle(m_u64Id, true);
    m_parser.emplace();
    vLimitParser(*m_parser);
    // One deadline for the whole request, however slowly it drips in.
    m_stream.expires_after(m_host.settings().msRequestTimeout);
    beast::http::async_read(m_stream, m_buf, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t nBytes) {
                                self->vOnRequest(ec, nBytes);
                            });
}

void Session::vOnRequest(beast::error_code ec, std::size_t nHeaderBytes) {
    m_host.role().vAssertHere();
    if (m_bClosed) return;
    m_host.vSetIdle(m_u64Id, false);
    if (ec) {
        if (ec.category() !=
                beast::http::make_error_code(beast::http::error::end_of_stream).category() ||
            ec == beast::http::error::end_of_stream) {
            vClose();  // socket error, timeout, or the client left between requests
        } else {
            vWrite(responseToUnreadable(ec));
        }
        return;
    }
    if (nHeaderBytes > kMaxHeaderBytes) {
        vWrite(responseToUnreadable(beast::http::error::header_limit));
        return;
    }
    HandlerState state = m_host.handlerState();
    state.bLoopbackClient = m_bLoopback;
    std::visit(
        [this](auto&& reply) {
            m_host.role().vAssertHere();
            vAnswer(std::move(reply));
        },
        replyTo(m_parser->get(), state));
}

void Session::vAnswer(CompleteReply reply) { vWrite(std::move(reply.response)); }

void Session::vAnswer(StreamReply reply) {
    m_common = std::move(reply.common);
    m_params = std::move(reply.params);
    // HEAD of a stream: its head, then the connection closes, as the stream's would. No
    // encoding is leased for it.
    if (!m_common.bHead) {
        if (!bLease(reply.key)) return;
        m_eKind = Kind::kStream;
    }
    vWriteStreamHead();
}

void Session::vAnswer(SnapshotReply reply) {
    m_common = std::move(reply.common);
    m_params = std::move(reply.params);
    vStartSnapshot(reply.key);
}

// The owner answers on the library's notifier thread; the answer comes back here.
void Session::vAnswer(ControlsReply reply) {
    m_host.role().vAssertHere();
    m_common = std::move(reply.common);
    const std::uint32_t u32Gen = ++m_u32ControlsGen;
    PropertyHub::Job job;
    job.grChanges = std::move(reply.grChanges);
    job.bSave = reply.bSave;
    job.strPeer = m_strPeer;
    job.fnDone = [wSelf = weak_from_this(), pHost = &m_host, u32Gen](int nStatus,
                                                                     std::string strBody) {
        asio::post(pHost->io(), [wSelf, u32Gen, nStatus, strBody = std::move(strBody)]() mutable {
            auto self = wSelf.lock();
            if (!self) return;
            self->m_host.role().vAssertHere();
            if (self->m_bClosed || self->m_u32ControlsWaiting != u32Gen) return;
            self->m_u32ControlsWaiting = 0;
            self->vDisarm();
            self->vWrite(responseControls(self->m_common, nStatus, std::move(strBody)));
        });
    };
    if (!m_host.bSubmitControls(std::move(job))) {
        vWrite(
            responseControls(m_common, 429, strErrorJson("too many changes waiting; try again")));
        return;
    }
    m_u32ControlsWaiting = u32Gen;
    vArm(m_host.settings().msRequestTimeout, [this] {
        m_host.role().vAssertHere();
        m_u32ControlsWaiting = 0;
        vWrite(responseControls(m_common, 503, strErrorJson("the camera did not answer in time")));
    });
}

void Session::vWrite(Response response) {
    m_host.role().vAssertHere();
    m_eKind = Kind::kRequest;
    m_response = std::move(response);
    m_stream.expires_after(m_host.settings().msStallTimeout);
    beast::http::async_write(m_stream, m_response,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec || self->m_bClosed) {
                                     self->vClose();
                                     return;
                                 }
                                 const bool bKeepAlive = self->m_response.keep_alive();
                                 self->m_response = {};
                                 if (bKeepAlive) {
                                     self->vReadRequest();
                                 } else {
                                     self->vLingeringClose();
                                 }
                             });
}

// Half-close and read what the client still sends for a moment, so that its unread request
// does not turn our answer into a reset before the client has read it. The moment is one for
// the whole drain, and what is read is bounded: a client that keeps sending (pipelining
// behind a 401) does not hold the connection.
void Session::vLingeringClose() {
    m_host.role().vAssertHere();
    m_host.vSetIdle(m_u64Id, true);
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.expires_after(std::chrono::seconds(1));
    vLinger(0);
}

void Session::vLinger(std::size_t nDrained) {
    m_host.role().vAssertHere();
    constexpr std::size_t kMaxLingerBytes = 64 * 1024;
    m_stream.async_read_some(
        asio::buffer(m_grDrain),
        [self = shared_from_this(), nDrained](beast::error_code ec, std::size_t nBytes) {
            if (ec || nDrained + nBytes > kMaxLingerBytes) {
                self->vClose();
            } else {
                self->vLinger(nDrained + nBytes);
            }
        });
}

bool Session::bLease(EncodingKey key) {
    m_host.role().vAssertHere();
    LeaseRefusal eWhy = LeaseRefusal::kNone;
    m_lease = m_host.lease(key, m_strAddress, eWhy);
    if (m_lease) return true;
    vWrite(responseUnavailable(m_common, eWhy == LeaseRefusal::kTooManyForAddress
                                             ? "too many different encodings from this address"
                                             : "too many different encodings in use"));
    return false;
}

void Session::vWriteStreamHead() {
    m_streamHead = responseStreamHead(m_common);
    m_stream.expires_after(m_host.settings().msStallTimeout);
    beast::http::async_write(m_stream, m_streamHead,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->vOnStreamHeadWritten(ec);
                             });
}

// A stream's viewer takes the connection's reads and writes from here on; the session keeps
// the connection and closes it when the viewer asks.
void Session::vOnStreamHeadWritten(beast::error_code ec) {
    m_host.role().vAssertHere();
    if (ec || m_bClosed) {
        vClose();
        return;
    }
    if (m_common.bHead) {
        vLingeringClose();
        return;
    }
    m_viewer.emplace(m_host, m_stream, weak_from_this(), std::move(m_lease), m_params.nFpsCap,
                     m_figures, [this] { vClose(); });
    m_viewer->vStart();
}

// Only a snapshot waits here; a stream's frames go to its viewer.
void Session::vOnFrame(JpegRef jpeg) {
    m_host.role().vAssertHere();
    if (m_bClosed || m_eKind != Kind::kSnapshot) return;
    vSendSnapshot(std::move(jpeg));
}

void Session::vStartSnapshot(EncodingKey key) {
    if (!bLease(key)) return;
    m_eKind = Kind::kSnapshot;
    const std::uint64_t u64Seq = m_host.u64LatestSeq();
    if (JpegRef jpeg = m_lease.rTakeOrWait(u64Seq, shared_from_this())) {
        vSendSnapshot(std::move(jpeg));
        return;
    }
    vArm(m_host.settings().msRequestTimeout, [this] {
        m_host.role().vAssertHere();
        m_lease.vReset();
        vWrite(responseUnavailable(m_common, "no frame encoded in time"));
    });
}

void Session::vSendSnapshot(JpegRef jpeg) {
    m_host.role().vAssertHere();
    vDisarm();
    m_lease.vReset();
    ++m_figures.u64Sent;
    m_figures.u64Bytes += jpeg->nSize();
    m_host.vCountBytes(jpeg->nSize());
    m_figures.u64LastSeq = jpeg->stamp.u64Seq;
    m_host.vCountSent(jpeg->stamp);
    vWrite(responseSnapshot(
        m_common, std::string_view(reinterpret_cast<const char*>(jpeg->pu8Data()), jpeg->nSize()),
        jpeg->stamp));
}

nlohmann::json Session::jStats() const {
    m_host.role().vAssertHere();
    const ViewParams& p = m_params;
    return {
        {keys::kId, m_u64Id},
        {keys::kAddress, m_strPeer},
        {keys::kKind, m_eKind == Kind::kStream ? "stream" : "snapshot"},
        {keys::kQuality, std::max(p.nQuality, 1)},
        {keys::kWidth, p.nWidth},
        {keys::kHeight, p.nHeight},
        {keys::kFpsCap, p.nFpsCap},
        {keys::kFramesSent, m_figures.u64Sent},
        {keys::kFramesSkipped, m_figures.u64Skipped},
        {keys::kBytesSent, m_figures.u64Bytes},
        {keys::kLastSequence, m_figures.u64LastSeq},
        {keys::kFps, m_figures.dFps},
        {keys::kBytesPerS, m_figures.dBytesPerS},
        {keys::kConnectedS,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tpConnected).count()}};
}

void Session::vSample(double dSeconds) {
    m_host.role().vAssertHere();
    m_figures.vSample(dSeconds);
}

}  // namespace tavrel::stream
