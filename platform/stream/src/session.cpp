/*
 * Serves one HTTP connection from accepted socket to close, as a chain of asynchronous steps whose
 * handlers hold a shared pointer to the session. A request is read, routed by path, and answered
 * with one response, a single JPEG or an endless multipart stream; after a plain response or a
 * snapshot the connection may go back to reading. Frames come from the Source through an attached
 * encoding: rTakeOrWait either returns one or leaves the session waiting for vOnFrame. vStart must
 * follow construction, and vClose ends the session from whatever state it is in.
 */
#include "session.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace tavrel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::string_view kBoundary = "tavrelframe";
constexpr char kServer[] = "tavrel-stream";
constexpr char kCrLf[] = "\r\n";

// Takes the whole text or nothing: "30" passes, while "30x", "+30", an empty value and a number
// too big for int fail. n is written only on success, so the caller's default survives a bad
// value.
bool bParseInt(std::string_view s, int nMin, int nMax, int& n) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < nMin || v > nMax) return false;
    n = v;
    return true;
}

}  // namespace

std::optional<std::string> strParseQuery(std::string_view query, ViewParams& params) {
    // Items are applied as they are found, so the last of two equal keys wins, and a bad item
    // leaves the earlier ones already set in params. Values are used as sent, without
    // percent-decoding.
    while (!query.empty()) {
        const std::size_t nAmp = query.find('&');
        const std::string_view item = query.substr(0, nAmp);
        query = nAmp == std::string_view::npos ? std::string_view() : query.substr(nAmp + 1);
        if (item.empty()) continue;
        const std::size_t nEq = item.find('=');
        const std::string_view key = item.substr(0, nEq);
        const std::string_view value =
            nEq == std::string_view::npos ? std::string_view() : item.substr(nEq + 1);
        if (key == "action") {
            params.strAction = std::string(value);
        } else if (key == "fps") {
            if (!bParseInt(value, 0, 1000, params.nFpsCap)) return "fps must be 0..1000";
        } else if (key == "compression") {
            if (!bParseInt(value, 0, 100, params.nQuality)) return "compression must be 0..100";
        } else if (key == "resolution") {
            // For 640x480 nX is 3, giving 640 and 480. Both are parsed into locals first, so a bad
            // height does not leave a new width behind.
            const std::size_t nX = value.find_first_of("xX");
            int w = 0;
            int h = 0;
            if (nX == std::string_view::npos || !bParseInt(value.substr(0, nX), 1, 4096, w) ||
                !bParseInt(value.substr(nX + 1), 1, 4096, h)) {
                return "resolution must be WxH, 1..4096 each";
            }
            params.nWidth = w;
            params.nHeight = h;
        }
        // Other parameters are ignored, as viewers add their own (cache busters and the like).
    }
    return std::nullopt;
}

Session::Session(Source& source, tcp::socket socket, std::uint64_t u64Id)
    : m_src(source),
      m_u64Id(u64Id),
      m_stream(std::move(socket)),
      m_buf(2 * kMaxHeaderBytes),
      m_timer(source.io()),
      m_tpConnected(std::chrono::steady_clock::now()) {
    boost::system::error_code ec;
    const auto ep = m_stream.socket().remote_endpoint(ec);
    if (!ec) m_strPeer = ep.address().to_string() + ":" + std::to_string(ep.port());
    // Without no_delay the small writes of a stream could be held back until the client
    // acknowledges earlier data.
    m_stream.socket().set_option(tcp::no_delay(true), ec);
}

Session::~Session() {
    if (m_pEncoding != nullptr) m_src.vDetach(m_pEncoding);
    m_src.vUnregister(m_u64Id);
}

void Session::vStart() {
    // Registration needs shared_from_this, which works only once a shared_ptr owns the session, so
    // it cannot move into the constructor.
    m_src.vRegister(m_u64Id, shared_from_this());
    vReadRequest();
}

// Arming replaces whatever deadline was set before. The handler owns a reference to the session
// for as long as the wait lasts, which is why the callbacks passed in may capture a plain this.
template <class F>
void Session::vArm(std::chrono::steady_clock::duration d, F&& onExpiry) {
    const std::uint32_t u32Gen = ++m_u32TimerGen;
    m_timer.expires_after(d);
    m_timer.async_wait([self = shared_from_this(), u32Gen,
                        f = std::forward<F>(onExpiry)](boost::system::error_code ec) mutable {
        // Cancelling cannot recall a handler that is already queued with success; its older
        // generation number stops it here.
        if (ec || u32Gen != self->m_u32TimerGen || self->m_bClosed) return;
        f();
    });
}

// Can be called repeatedly, and is, since closing the socket makes pending reads and writes end in
// handlers that call it again. Those handlers test m_bClosed before they go on to use m_inFlight
// or m_pEncoding, which are emptied here.
void Session::vClose() {
    if (m_bClosed) return;
    m_bClosed = true;
    const auto self = shared_from_this();  // dropping the wait below may release the last owner
    vDisarm();
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.close();
    if (m_pEncoding != nullptr) {
        m_src.vCancelWait(m_pEncoding, this);
        m_src.vDetach(m_pEncoding);
        m_pEncoding = nullptr;
    }
    m_inFlight.reset();
}

void Session::vReadRequest() {
    m_eKind = Kind::kRequest;
    // A parser handles one message, so each request gets a new one, while m_buf is kept because it
    // may already hold the start of the next request.
    m_parser.emplace();
    m_parser->header_limit(kMaxHeaderBytes);
    // One deadline for the whole request, however slowly it drips in.
    m_stream.expires_after(m_src.options().msRequestTimeout);
    http::async_read(
        m_stream, m_buf, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->vOnRequest(ec); });
}

void Session::vOnRequest(beast::error_code ec) {
    if (m_bClosed) return;
    if (!ec) {
        vRoute();
        return;
    }
    // Parse errors share one category and get an answer; everything else comes from the connection
    // itself, which is then closed without one. end_of_stream is in the parser's category too but
    // only means a close between requests, hence the extra test.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream) {
        vClose();  // socket error, timeout, or the client left between requests
        return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        vRespond(http::status::request_header_fields_too_large, "request header too large\n",
                 "text/plain", false);
    } else if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        vRespond(http::status::payload_too_large, "requests take no body\n", "text/plain", false);
    } else {
        vRespond(http::status::bad_request, "malformed request: " + ec.message() + "\n",
                 "text/plain", false);
    }
}

void Session::vRoute() {
    const auto& req = m_parser->get();
    const bool bKeepAlive = req.keep_alive();
    if (req.method() != http::verb::get) {
        vRespond(http::status::method_not_allowed, "only GET is served\n", "text/plain", false);
        m_pResponse->set(http::field::allow, "GET");
        return;
    }
    // These views point into the parser's message and stay valid only until vReadRequest replaces
    // the parser.
    const std::string_view target(req.target().data(), req.target().size());
    const std::size_t nQ = target.find('?');
    const std::string_view path = target.substr(0, nQ);
    const std::string_view query =
        nQ == std::string_view::npos ? std::string_view() : target.substr(nQ + 1);
    // Parameters of an earlier request on the same connection must not carry over.
    m_params = ViewParams{};
    if (auto err = strParseQuery(query, m_params)) {
        vRespond(http::status::bad_request, *err + "\n", "text/plain", bKeepAlive);
        return;
    }
    if (path == "/") {
        if (!m_params.strAction) {
            vRespond(http::status::ok, strPage(m_src.options(), m_params),
                     "text/html; charset=utf-8", bKeepAlive);
        } else if (*m_params.strAction == "stream") {
            vStartStream();
        } else if (*m_params.strAction == "snapshot") {
            vStartSnapshot();
        } else {
            vRespond(http::status::bad_request, "unknown action\n", "text/plain", bKeepAlive);
        }
    } else if (path == "/stream.mjpg") {
        vStartStream();
    } else if (path == "/snapshot.jpg") {
        vStartSnapshot();
    } else if (path == "/stats.json") {
        // A name that is not UTF-8 must not make the figures fail.
        vRespond(
            http::status::ok,
            m_src.jStats().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
            "application/json", bKeepAlive);
    } else {
        vRespond(http::status::not_found, "not found\n", "text/plain", bKeepAlive);
    }
}

void Session::vRespond(http::status status, std::string strBody, std::string_view strContentType,
                       bool bKeepAlive) {
    m_eKind = Kind::kRequest;
    m_pResponse = std::make_unique<http::response<http::string_body>>(status, 11);
    auto& res = *m_pResponse;
    res.set(http::field::server, kServer);
    res.set(http::field::content_type, strContentType);
    res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
    res.set(http::field::access_control_allow_origin, "*");
    res.body() = std::move(strBody);
    res.keep_alive(bKeepAlive);
    // Callers may add fields after this returns: the write starts from the server thread's next
    // turn, and the payload fields do not depend on them.
    res.prepare_payload();
    // The posted step owns a reference to the session, and the response sits in a member because
    // the write reads from it until its handler runs.
    asio::post(m_stream.get_executor(), [self = shared_from_this(), bKeepAlive] {
        if (self->m_bClosed) return;
        self->m_stream.expires_after(self->m_src.options().msRequestTimeout);
        http::async_write(self->m_stream, *self->m_pResponse,
                          [self, bKeepAlive](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  self->vClose();
                                  return;
                              }
                              self->vAfterResponse(bKeepAlive);
                          });
    });
}

void Session::vAfterResponse(bool bKeepAlive) {
    m_pResponse.reset();
    if (bKeepAlive) {
        vReadRequest();
    } else {
        vLingeringClose();
    }
}

// Half-close and read what the client still sends for a moment, so that its unread request
// does not turn our answer into a reset before the client has read it.
void Session::vLingeringClose() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.expires_after(std::chrono::seconds(1));
    m_stream.async_read_some(asio::buffer(m_grDrain),
                             [self = shared_from_this()](beast::error_code ecRead, std::size_t) {
                                 if (ecRead) {
                                     self->vClose();
                                 } else {
                                     self->vLingeringClose();
                                 }
                             });
}

bool Session::bAttach() {
    // compression=0 is raised to 1 here, so viewers asking for 0 and for 1 use equal keys. On
    // failure the 503 is already under way, so callers just return.
    m_pEncoding = m_src.pAttach(
        EncodingKey{std::max(m_params.nQuality, 1), m_params.nWidth, m_params.nHeight});
    if (m_pEncoding != nullptr) return true;
    vRespond(http::status::service_unavailable, "too many different encodings in use\n",
             "text/plain", false);
    return false;
}

void Session::vStartStream() {
    if (!bAttach()) return;
    m_eKind = Kind::kStream;
    auto& res = m_streamHeader;
    res.result(http::status::ok);
    res.version(11);
    res.set(http::field::server, kServer);
    res.set(http::field::content_type,
            "multipart/x-mixed-replace; boundary=" + std::string(kBoundary));
    res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
    res.set(http::field::pragma, "no-cache");
    res.set(http::field::access_control_allow_origin, "*");
    // The stream has no length; only closing the connection ends it.
    res.keep_alive(false);
    m_stream.expires_after(m_src.options().msStallTimeout);
    http::async_write(
        m_stream, m_streamHeader, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->m_bClosed) {
                self->vClose();
                return;
            }
            // From here on the parts go straight to the socket, each under the
            // stall deadline of the session's own timer.
            self->m_stream.expires_never();
            self->vDrain();
            // Start with the newest frame rather than older ones: with 57 as the latest, the first
            // part needs 57 or later, and before any frame the wait is for 1.
            self->m_u64MinSeq = std::max<std::uint64_t>(1, self->m_src.u64LatestSeq());
            self->vStreamNext();
        });
}

// A viewer sends nothing once streaming; a read that ends tells that it has gone.
void Session::vDrain() {
    m_stream.socket().async_read_some(
        asio::buffer(m_grDrain), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->vClose();
            } else if (!self->m_bClosed) {
                self->vDrain();
            }
        });
}

// The cap is waited out before a frame is asked for, so no frame is held and grows old during the
// wait.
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
    // A null result means the session is now waiting, and the frame arrives through vOnFrame.
    if (JpegRef jpeg = m_src.rTakeOrWait(m_pEncoding, m_u64MinSeq, shared_from_this())) {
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
    // After 10, a frame numbered 14 adds 3 skipped, for 11 to 13. While m_u64LastSeq is 0 nothing
    // is counted.
    if (m_u64LastSeq != 0 && jpeg->u64Seq > m_u64LastSeq + 1) {
        m_u64Skipped += jpeg->u64Seq - m_u64LastSeq - 1;
    }
    const std::int64_t t = jpeg->i64TimeUs;
    // n becomes the length of the header buffer below, and snprintf returns the length it wanted,
    // not what fitted. The present fields stay under 200 of the 256 bytes; longer ones need a
    // larger array. A time of 12034567 is written as 12.034567.
    const int n = std::snprintf(m_grPartHeader.data(), m_grPartHeader.size(),
                                "--%.*s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                                "X-Timestamp: %" PRId64 ".%06" PRId64
                                "\r\nX-Frame-Sequence: %" PRIu64 "\r\n\r\n",
                                static_cast<int>(kBoundary.size()), kBoundary.data(), jpeg->nSize(),
                                t / 1000000, t % 1000000, jpeg->u64Seq);
    if (m_params.nFpsCap > 0) {
        // Counted from the start of this write, so sending time is part of the interval: a cap of
        // 25 allows the next frame 40 ms from now.
        m_tpNextAllowed = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(1.0 / m_params.nFpsCap));
    }
    // async_write copies only the buffer descriptors, so the image, the header array and kCrLf
    // must stay put until the handler runs. m_inFlight keeps the image alive.
    m_inFlight = std::move(jpeg);
    const std::array<asio::const_buffer, 3> grBuffers{
        asio::buffer(m_grPartHeader.data(), static_cast<std::size_t>(n)),
        asio::buffer(m_inFlight->pu8Data(), m_inFlight->nSize()), asio::buffer(kCrLf, 2)};
    vArm(m_src.options().msStallTimeout, [this] { vClose(); });
    asio::async_write(m_stream.socket(), grBuffers,
                      [self = shared_from_this()](beast::error_code ec, std::size_t nBytes) {
                          self->vDisarm();
                          if (ec || self->m_bClosed) {
                              self->vClose();
                              return;
                          }
                          ++self->m_u64Sent;
                          self->m_u64Bytes += nBytes;
                          self->m_src.vCountSent();
                          self->m_u64LastSeq = self->m_inFlight->u64Seq;
                          // Asking for a higher number keeps a frame from being sent twice. Frames
                          // published during the write were not queued here, so a slow viewer
                          // skips them.
                          self->m_u64MinSeq = self->m_u64LastSeq + 1;
                          self->m_inFlight.reset();
                          self->vStreamNext();
                      });
}

void Session::vStartSnapshot() {
    const bool bKeepAlive = m_parser->get().keep_alive();
    const std::uint64_t u64Seq = m_src.u64LatestSeq();
    if (u64Seq == 0) {
        vRespond(http::status::service_unavailable, "no frame yet\n", "text/plain", bKeepAlive);
        m_pResponse->set(http::field::retry_after, "1");
        return;
    }
    if (!bAttach()) return;
    m_eKind = Kind::kSnapshot;
    // The newest frame at the time of the request is good enough, so the wait is only for its
    // encoding.
    m_u64MinSeq = u64Seq;
    if (JpegRef jpeg = m_src.rTakeOrWait(m_pEncoding, u64Seq, shared_from_this())) {
        vSendSnapshot(std::move(jpeg));
        return;
    }
    vArm(m_src.options().msRequestTimeout, [this, bKeepAlive] {
        // Withdraw the wait first, so that no frame reaches the session while the 503 is on its
        // way.
        m_src.vCancelWait(m_pEncoding, this);
        m_src.vDetach(m_pEncoding);
        m_pEncoding = nullptr;
        vRespond(http::status::service_unavailable, "no frame encoded in time\n", "text/plain",
                 bKeepAlive);
    });
}

void Session::vSendSnapshot(JpegRef jpeg) {
    // Stops the timeout from firing later, when it would detach a null encoding and replace the
    // response being written.
    vDisarm();
    m_src.vDetach(m_pEncoding);
    m_pEncoding = nullptr;
    ++m_u64Sent;
    m_u64Bytes += jpeg->nSize();
    m_u64LastSeq = jpeg->u64Seq;
    m_src.vCountSent();
    const std::int64_t t = jpeg->i64TimeUs;
    char szTime[32];
    std::snprintf(szTime, sizeof szTime, "%" PRId64 ".%06" PRId64, t / 1000000, t % 1000000);
    vRespond(http::status::ok,
             std::string(reinterpret_cast<const char*>(jpeg->pu8Data()), jpeg->nSize()),
             "image/jpeg", m_parser->get().keep_alive());
    m_pResponse->set("X-Timestamp", szTime);
    m_pResponse->set("X-Frame-Sequence", std::to_string(jpeg->u64Seq));
}

nlohmann::json Session::jStats() const {
    // Quality is reported as raised in bAttach. Anything but a stream is labelled snapshot, so the
    // result fits only a session whose bIsViewer() is true.
    return {
        {"id", m_u64Id},
        {"address", m_strPeer},
        {"kind", m_eKind == Kind::kStream ? "stream" : "snapshot"},
        {"quality", std::max(m_params.nQuality, 1)},
        {"width", m_params.nWidth},
        {"height", m_params.nHeight},
        {"fps_cap", m_params.nFpsCap},
        {"frames_sent", m_u64Sent},
        {"frames_skipped", m_u64Skipped},
        {"bytes_sent", m_u64Bytes},
        {"last_sequence", m_u64LastSeq},
        {"fps", m_dFps},
        {"connected_s",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tpConnected).count()}};
}

// dSeconds is the time since the previous call and must not be zero. 130 sent now against 100
// then, over 2 s, gives 15 fps.
void Session::vSample(double dSeconds) {
    m_dFps = static_cast<double>(m_u64Sent - m_u64SentSample) / dSeconds;
    m_u64SentSample = m_u64Sent;
}

}  // namespace tavrel::stream
