#include "session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "session_host.h"
#include "tls.h"

namespace tavrel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr char kCrLf[] = "\r\n";

}  // namespace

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
      m_timerStall(host.io()),
      m_tpConnected(std::chrono::steady_clock::now()) {
    boost::system::error_code ec;
    m_stream.socket().set_option(tcp::no_delay(true), ec);
    vSetSendQueue(m_host.settings().nSendQueueBytes);
}

// The kernel keeps at most this much unsent: a viewer that reads slowly makes its writes wait,
// and the frame it gets next is the newest one then rather than one queued long ago.
void Session::vSetSendQueue(int nBytes) {
    if (nBytes <= 0 || nBytes == m_nSendQueue) return;
    m_nSendQueue = nBytes;
    ::setsockopt(m_stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &nBytes,
                 sizeof nBytes);
}

// The queue is bounded in time rather than bytes: about a tenth of a second of what this viewer
// took over the last second, never below the setting. A fast viewer then needs few wake-ups per
// frame, a slow one still gets the newest frame. (Over a second, not per frame: a frame that
// fits the free room is taken at once, whatever the viewer's pace.)
void Session::vAdaptSendQueue(std::size_t nBytes) {
    const int nFloor = m_host.settings().nSendQueueBytes;
    if (nFloor <= 0) return;
    const auto tpNow = std::chrono::steady_clock::now();
    m_nRateBytes += nBytes;
    const double dSeconds = std::chrono::duration<double>(tpNow - m_tpRateStart).count();
    if (dSeconds < 1.0) return;
    constexpr double kSeconds = 0.1;
    constexpr double kMax = 1 << 20;
    const double dWanted = static_cast<double>(m_nRateBytes) / dSeconds * kSeconds;
    const int nWanted = static_cast<int>(std::clamp(dWanted, static_cast<double>(nFloor), kMax));
    m_nRateBytes = 0;
    m_tpRateStart = tpNow;
    // Only a change by half or more is worth a system call.
    if (nWanted > m_nSendQueue * 3 / 2 || nWanted < m_nSendQueue * 2 / 3) vSetSendQueue(nWanted);
}

Session::~Session() {
    m_host.role().vAssertHere();
    m_host.vForget(m_u64Id);
}

void Session::vStart() {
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
    m_timerStall.cancel();
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.close();
    m_lease.vReset();
    m_inFlight.reset();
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
    std::visit([this](auto&& reply) { vAnswer(std::move(reply)); },
               replyTo(m_parser->get(), state));
}

void Session::vAnswer(CompleteReply reply) { vWrite(std::move(reply.response)); }

void Session::vAnswer(StreamReply reply) {
    m_common = std::move(reply.common);
    m_params = std::move(reply.params);
    if (m_common.bHead) {
        vAnswerStreamHead();
        return;
    }
    if (!bLease(reply.key)) return;
    vStartStream();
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
            if (!self || self->m_bClosed || self->m_u32ControlsWaiting != u32Gen) return;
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
        m_u32ControlsWaiting = 0;
        vWrite(responseControls(m_common, 503, strErrorJson("the camera did not answer in time")));
    });
}

void Session::vWrite(Response response) {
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

// HEAD of a stream: its head, then the connection closes, as the stream's would. No encoding
// is leased for it.
void Session::vAnswerStreamHead() {
    m_streamHead = responseStreamHead(m_common);
    m_stream.expires_after(m_host.settings().msStallTimeout);
    beast::http::async_write(m_stream, m_streamHead,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec || self->m_bClosed) {
                                     self->vClose();
                                 } else {
                                     self->vLingeringClose();
                                 }
                             });
}

void Session::vStartStream() {
    m_eKind = Kind::kStream;
    m_streamHead = responseStreamHead(m_common);
    m_stream.expires_after(m_host.settings().msStallTimeout);
    beast::http::async_write(
        m_stream, m_streamHead, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->m_bClosed) {
                self->vClose();
                return;
            }
            // From here on the parts go straight to the socket, under the stall watch.
            self->m_stream.expires_never();
            self->m_tpRateStart = std::chrono::steady_clock::now();
            self->vDrain();
            self->m_u64MinSeq = std::max<std::uint64_t>(1, self->m_host.u64LatestSeq());
            self->vStreamNext();
        });
}

// A viewer sends nothing once streaming; a read that fails tells that it has gone. An end of
// what it sends is not the end of what it takes (a tool or proxy that shuts its sending side
// after the request): the stream goes on until a write fails or the viewer stalls.
void Session::vDrain() {
    m_stream.async_read_some(
        asio::buffer(m_grDrain), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // The client's end of sending (a half-close) ends nothing:
            // its stream goes on until it stops reading or closes. Over
            // TLS that end may come without close_notify.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return;
            if (ec) {
                self->vClose();
            } else if (!self->m_bClosed) {
                self->vDrain();
            }
        });
}

void Session::vStreamNext() {
    if (m_bClosed) return;
    if (m_params.nFpsCap > 0) {
        const auto tpNow = std::chrono::steady_clock::now();
        if (tpNow < m_tpNextAllowed) {
            vArm(m_tpNextAllowed - tpNow, [this] { vStreamReady(); });
            return;
        }
    }
    vStreamReady();
}

void Session::vStreamReady() {
    if (m_bClosed) return;
    if (JpegRef jpeg = m_lease.rTakeOrWait(m_u64MinSeq, shared_from_this())) {
        vSendPart(std::move(jpeg));
    }
}

void Session::vOnFrame(JpegRef jpeg) {
    if (m_bClosed) return;
    if (m_eKind == Kind::kStream) {
        vSendPart(std::move(jpeg));
    } else if (m_eKind == Kind::kSnapshot) {
        vSendSnapshot(std::move(jpeg));
    }
}

void Session::vSendPart(JpegRef jpeg) {
    if (m_u64LastSeq != 0 && jpeg->stamp.u64Seq > m_u64LastSeq + 1) {
        m_u64Skipped += jpeg->stamp.u64Seq - m_u64LastSeq - 1;
    }
    const std::size_t n =
        nPartHeader(m_grPartHeader.data(), m_grPartHeader.size(), jpeg->nSize(), jpeg->stamp);
    if (m_params.nFpsCap > 0) {
        m_tpNextAllowed = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(1.0 / m_params.nFpsCap));
    }
    m_inFlight = std::move(jpeg);
    m_partLeft.emplace(PartBuffers{asio::buffer(m_grPartHeader.data(), n),
                                   asio::buffer(m_inFlight->pu8Data(), m_inFlight->nSize()),
                                   asio::buffer(kCrLf, 2)});
    m_tpProgress = std::chrono::steady_clock::now();
    vWatchStall();
    vWritePart();
}

// Written piece by piece, as the kernel takes it: each piece the viewer makes room for is
// progress, and only a viewer that makes none is stalled.
void Session::vWritePart() {
    m_stream.async_write_some(
        *m_partLeft, [self = shared_from_this()](beast::error_code ec, std::size_t nBytes) {
            if (ec || self->m_bClosed) {
                self->vClose();
                return;
            }
            self->m_u64Bytes += nBytes;
            self->m_host.vCountBytes(nBytes);
            self->m_tpProgress = std::chrono::steady_clock::now();
            self->m_partLeft->consume(nBytes);
            if (asio::buffer_size(*self->m_partLeft) > 0) {
                self->vWritePart();
                return;
            }
            self->m_host.role().vAssertHere();
            self->m_partLeft.reset();
            self->vAdaptSendQueue(self->m_inFlight->nSize());
            ++self->m_u64Sent;
            self->m_host.vCountSent(self->m_inFlight->stamp);
            self->m_u64LastSeq = self->m_inFlight->stamp.u64Seq;
            self->m_u64MinSeq = self->m_u64LastSeq + 1;
            self->m_inFlight.reset();
            self->vStreamNext();
        });
}

// One wait at a time, moved on from the last progress when it fires: no timer is touched per
// piece written.
void Session::vWatchStall() {
    if (m_bStallWatched) return;
    m_bStallWatched = true;
    m_timerStall.expires_at(m_tpProgress + m_host.settings().msStallTimeout);
    m_timerStall.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->m_bStallWatched = false;
        if (ec || self->m_bClosed || !self->m_partLeft) return;
        if (std::chrono::steady_clock::now() - self->m_tpProgress >=
            self->m_host.settings().msStallTimeout) {
            self->vClose();
        } else {
            self->vWatchStall();
        }
    });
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
        m_lease.vReset();
        vWrite(responseUnavailable(m_common, "no frame encoded in time"));
    });
}

void Session::vSendSnapshot(JpegRef jpeg) {
    m_host.role().vAssertHere();
    vDisarm();
    m_lease.vReset();
    ++m_u64Sent;
    m_u64Bytes += jpeg->nSize();
    m_host.vCountBytes(jpeg->nSize());
    m_u64LastSeq = jpeg->stamp.u64Seq;
    m_host.vCountSent(jpeg->stamp);
    vWrite(responseSnapshot(
        m_common, std::string_view(reinterpret_cast<const char*>(jpeg->pu8Data()), jpeg->nSize()),
        jpeg->stamp));
}

nlohmann::json Session::jStats() const {
    const ViewParams& p = m_params;
    return {
        {keys::kId, m_u64Id},
        {keys::kAddress, m_strPeer},
        {keys::kKind, m_eKind == Kind::kStream ? "stream" : "snapshot"},
        {keys::kQuality, std::max(p.nQuality, 1)},
        {keys::kWidth, p.nWidth},
        {keys::kHeight, p.nHeight},
        {keys::kFpsCap, p.nFpsCap},
        {keys::kFramesSent, m_u64Sent},
        {keys::kFramesSkipped, m_u64Skipped},
        {keys::kBytesSent, m_u64Bytes},
        {keys::kLastSequence, m_u64LastSeq},
        {keys::kFps, m_dFps},
        {keys::kBytesPerS, m_dBytesPerS},
        {keys::kConnectedS,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tpConnected).count()}};
}

void Session::vSample(double dSeconds) {
    m_dFps = static_cast<double>(m_u64Sent - m_u64SentSample) / dSeconds;
    m_u64SentSample = m_u64Sent;
    m_dBytesPerS = static_cast<double>(m_u64Bytes - m_u64BytesSample) / dSeconds;
    m_u64BytesSample = m_u64Bytes;
}

}  // namespace tavrel::stream
