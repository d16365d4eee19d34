/*
 * Turns one parsed HTTP request into a decision about its answer; no socket is touched here and
 * nothing is remembered between calls. replyTo runs its checks in a fixed order, and the first one
 * that fails ends in a finished refusal. A request that passes gets a complete answer, is handed
 * to the controls code, or becomes a snapshot or stream reply holding an encoding key and the
 * viewer's parameters. The response functions at the end build the messages for those last two,
 * around JPEG bytes and a frame stamp passed in. ReplyCommon is filled once per request and
 * carries the keep-alive, HEAD and origin choices into every response.
 */
#include "handler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace tavrel::stream {

namespace beast = boost::beast;

namespace {

constexpr char kServer[] = "tavrel-stream";
constexpr char kNoCache[] = "no-cache, no-store, must-revalidate";
constexpr char kRealm[] = "Basic realm=\"tavrel\", charset=\"UTF-8\"";

// Accepts a number only if it is the whole text: "12x", "+5", " 5" and "" all fail, as does a
// value too large for int. On failure n keeps its old value, so callers' defaults survive.
bool bParseInt(std::string_view s, int nMin, int nMax, int& n) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < nMin || v > nMax) return false;
    n = v;
    return true;
}

// The result points into the request's own storage, so it must not outlive the request.
std::string_view svOf(beast::string_view s) { return {s.data(), s.size()}; }

// The casts to unsigned char matter: std::tolower is undefined for a negative char other than EOF.
bool bEqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Takes as long for every candidate of the expected length's worth of bytes: the time tells
// nothing about how much of a guess was right.
bool bSameInConstantTime(std::string_view given, std::string_view expected) {
    // A length difference is recorded up front, because the loop alone would accept a longer value
    // that merely begins with the expected one.
    unsigned char u8Diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Past the end of a short value a zero stands in, so the loop still runs the full expected
        // length without reading out of bounds.
        const unsigned char c = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        // Differences are gathered with OR and there is no early exit; a break at the first
        // mismatch would make the time depend on its position.
        u8Diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(expected[i]));
    }
    return u8Diff == 0;
}

// With no credentials configured every request passes. Otherwise the configured text is encoded
// and compared with what the client sent, so client input is never decoded.
bool bAuthorised(const Request& req, const Settings& settings) {
    if (settings.strCredentials.empty()) return true;
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view value = svOf(it->value());
    const std::size_t nSpace = value.find(' ');
    if (nSpace == std::string_view::npos || !bEqualNoCase(value.substr(0, nSpace), "basic")) {
        return false;
    }
    value.remove_prefix(nSpace + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    namespace b64 = beast::detail::base64;
    // encoded_size gives room for whole groups of four characters (3 bytes need 4, 4 bytes need
    // 8); encode returns the count it wrote, and the string is cut to that.
    std::string expected(b64::encoded_size(settings.strCredentials.size()), '\0');
    expected.resize(b64::encode(expected.data(), settings.strCredentials.data(),
                                settings.strCredentials.size()));
    return bSameInConstantTime(value, expected);
}

// Returns the value for Access-Control-Allow-Origin, or "" for no such field. The first matching
// entry wins: "*" matches even without an Origin, any other entry must equal it exactly, case
// included.
std::string strAllowedOrigin(const Request& req, const Settings& settings) {
    if (settings.grAllowedOrigins.empty()) return {};
    auto it = req.find(http::field::origin);
    const std::string_view origin = it == req.end() ? std::string_view() : svOf(it->value());
    for (const std::string& s : settings.grAllowedOrigins) {
        if (s == "*") return "*";
        if (!origin.empty() && s == origin) return std::string(origin);
    }
    return {};
}

// A template because it serves both the complete responses and the stream's head, which are
// different message types.
template <class Message>
void vCommonFields(Message& res, const ReplyCommon& common) {
    res.set(http::field::server, kServer);
    res.set(http::field::cache_control, kNoCache);
    if (!common.strAllowOrigin.empty()) {
        res.set(http::field::access_control_allow_origin, common.strAllowOrigin);
    }
    // A cache between two origins must not hand one origin's answer to the other.
    if (common.bVaryOrigin) {
        res.set(http::field::vary, "Origin");
    }
}

// HEAD: the header GET would get, its Content-Length included, and no body.
void vDropBodyForHead(Response& res) {
    // The size is read before the clear; afterwards it would be 0 and the header would announce an
    // empty body.
    const std::size_t nBytes = res.body().size();
    res.body().clear();
    res.content_length(nBytes);
}

Reply complete(const ReplyCommon& common, http::status status, std::string strBody,
               std::string_view strType = "text/plain", bool bKeepAlive = true) {
    return CompleteReply{responseComplete(common, status, std::move(strBody), strType, bKeepAlive)};
}

// A complete answer that needs a field of its own beside the common ones.
Reply complete(Response res) { return CompleteReply{std::move(res)}; }

// kMissing and kMalformed end in 400, kForeign in 421; only kOk lets the request go on.
enum class HostCheck { kOk, kMissing, kMalformed, kForeign };

// "" or ":" and a port number; the port is not compared (a proxy or a forwarded port changes it).
bool bPortPart(std::string_view s) {
    if (s.empty()) return true;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    // Five digits at most, with no range check, so ":99999" passes; a bare ":" passes too, since
    // all_of is true for no characters.
    return s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A page that a rebinding DNS name points at this machine sends that name as its Host: only
// names of this machine are answered. IP literals are: a page cannot have an address as its
// origin and another machine behind it.
HostCheck eCheckHost(const Request& req, const Settings& settings) {
    const std::size_t nHosts = req.count(http::field::host);
    // HTTP/1.0 did not require Host, so its absence is an error only from 1.1 on.
    if (nHosts == 0) return req.version() >= 11 ? HostCheck::kMissing : HostCheck::kOk;
    // With two Host fields it would be unclear which one to judge, so neither is.
    if (nHosts > 1) return HostCheck::kMalformed;
    const std::string_view host = svOf(req[http::field::host]);
    if (!host.empty() && host.front() == '[') {
        // An IPv6 address has colons of its own, so the closing bracket, not the first colon, ends
        // it: "[::1]:8080" gives "::1" and ":8080".
        const std::size_t nClose = host.find(']');
        if (nClose == std::string_view::npos || !bPortPart(host.substr(nClose + 1))) {
            return HostCheck::kMalformed;
        }
        std::string strLiteral(host.substr(1, nClose - 1));
        // Without a '%' find returns npos and min keeps the whole text; "fe80::1%eth0" is cut to
        // its first 7 characters, "fe80::1", since inet_pton takes no zone.
        strLiteral.resize(std::min(strLiteral.size(), strLiteral.find('%')));  // a zone
        in6_addr a6{};
        return ::inet_pton(AF_INET6, strLiteral.c_str(), &a6) == 1 ? HostCheck::kOk
                                                                   : HostCheck::kMalformed;
    }
    const std::size_t nColon = host.find(':');
    const std::string_view name = host.substr(0, nColon);
    if (!bHostNameSyntax(name) ||
        (nColon != std::string_view::npos && !bPortPart(host.substr(nColon)))) {
        return HostCheck::kMalformed;
    }
    const std::string strName = strNormalHost(name);
    in_addr a4{};
    // inet_pton takes only the full dotted form with four numbers, so a short form such as "127.1"
    // counts as a name and must be in the list.
    if (strName == "localhost" || ::inet_pton(AF_INET, strName.c_str(), &a4) == 1) {
        return HostCheck::kOk;
    }
    // Only the request's name is normalised here, so an entry has to be in normal form already to
    // match. "*" admits any name, but malformed ones were refused above.
    for (const std::string& s : settings.grHosts) {
        if (s == "*" || s == strName) return HostCheck::kOk;
    }
    return HostCheck::kForeign;
}

// The refusal of a request that does not name this machine, if it does not; the connection
// closes after it.
std::optional<Reply> optRefuseHost(const Request& req, const Settings& settings,
                                   const ReplyCommon& common) {
    switch (eCheckHost(req, settings)) {
        case HostCheck::kOk:
            return std::nullopt;
        case HostCheck::kMissing:
            return complete(common, http::status::bad_request,
                            "HTTP/1.1 requests must name the host (Host)\n", "text/plain", false);
        case HostCheck::kMalformed:
            return complete(common, http::status::bad_request, "malformed Host\n", "text/plain",
                            false);
        case HostCheck::kForeign:
            break;
    }
    return complete(common, http::status::misdirected_request,
                    "this server answers requests for its own names only: an IP address, "
                    "localhost, the machine's host name, or a name in TAVREL_STREAM_HOSTS\n",
                    "text/plain", false);
}

// Microseconds become seconds with six decimals, padded with zeros: 1500042 gives "1.500042". The
// array reference keeps sizeof at 32, where a pointer would give the pointer's size.
void vFormatTime(std::int64_t i64Us, char (&sz)[32]) {
    std::snprintf(sz, sizeof sz, "%" PRId64 ".%06" PRId64, i64Us / 1000000, i64Us % 1000000);
}

}  // namespace

// Returns nothing on success, or the text for the client at the first bad value; parameters read
// before it stay stored. A repeated key takes its last value, and percent escapes are not decoded.
std::optional<std::string> strParseQuery(std::string_view query, ViewParams& params) {
    while (!query.empty()) {
        const std::size_t nAmp = query.find('&');
        const std::string_view item = query.substr(0, nAmp);
        // After the last item the rest becomes empty, which ends the loop.
        query = nAmp == std::string_view::npos ? std::string_view() : query.substr(nAmp + 1);
        if (item.empty()) continue;
        const std::size_t nEq = item.find('=');
        const std::string_view key = item.substr(0, nEq);
        // A key without '=' has an empty value: "fps" alone is refused as a number, while "action"
        // alone sets an empty action.
        const std::string_view value =
            nEq == std::string_view::npos ? std::string_view() : item.substr(nEq + 1);
        if (key == "action") {
            params.strAction = std::string(value);
        } else if (key == "fps") {
            if (!bParseInt(value, 0, 1000, params.nFpsCap)) return "fps must be 0..1000";
        } else if (key == "compression") {
            if (!bParseInt(value, 0, 100, params.nQuality)) return "compression must be 0..100";
        } else if (key == "resolution") {
            // "640x480" splits into 640 and 480; in "640x480x2" the second part is "480x2", which
            // is not a number, so it is refused.
            const std::size_t nX = value.find_first_of("xX");
            int w = 0;
            int h = 0;
            if (nX == std::string_view::npos || !bParseInt(value.substr(0, nX), 1, 4096, w) ||
                !bParseInt(value.substr(nX + 1), 1, 4096, h)) {
                return "resolution must be WxH, 1..4096 each";
            }
            // Stored only once both numbers are valid, so width and height are always set as a
            // pair.
            params.nWidth = w;
            params.nHeight = h;
        }
        // Other parameters are ignored, as viewers add their own (cache busters and the like).
    }
    return std::nullopt;
}

// Must be applied before the parser reads anything, or the limits come too late for that message.
// Exceeding them surfaces as errors that responseToUnreadable answers.
void vLimitParser(RequestParser& parser) {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
}

// There is no usable request to take choices from, so the common fields keep their defaults. The
// connection closes in each case: after a failed parse nobody knows where the next request would
// begin.
Response responseToUnreadable(beast::error_code ec) {
    const ReplyCommon common;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return responseComplete(common, http::status::request_header_fields_too_large,
                                "request header too large\n", "text/plain", false);
    }
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        return responseComplete(
            common, http::status::payload_too_large,
            "request body too large (at most " + std::to_string(kMaxBodyBytes) + " bytes)\n",
            "text/plain", false);
    }
    return responseComplete(common, http::status::bad_request,
                            "malformed request: " + ec.message() + "\n", "text/plain", false);
}

// Splits at the first '?': "/?action=stream" gives "/" and "action=stream". Both parts are views
// into the argument and live only as long as it does.
Target targetOf(std::string_view target) {
    const std::size_t nQ = target.find('?');
    return {target.substr(0, nQ),
            nQ == std::string_view::npos ? std::string_view() : target.substr(nQ + 1)};
}

Response responseComplete(const ReplyCommon& common, http::status status, std::string strBody,
                          std::string_view strType, bool bKeepAlive) {
    Response res(status, 11);
    vCommonFields(res, common);
    res.set(http::field::content_type, strType);
    res.body() = std::move(strBody);
    // Either side can close the connection: the caller by passing false, or the client through its
    // request.
    res.keep_alive(bKeepAlive && common.bKeepAlive);
    // Content-Length is computed from the body, so this follows the body's assignment, and the
    // HEAD step, which empties the body, comes after it.
    res.prepare_payload();
    if (common.bHead) vDropBodyForHead(res);
    return res;
}

// The order of the checks is part of the behaviour: Host comes before credentials, and nothing
// about paths or parameters is revealed until both have passed. Refusals up to the method check
// close the connection; later ones leave it open if the client wanted that.
Reply replyTo(const Request& req, const HandlerState& state) {
    const Settings& settings = state.settings;
    ReplyCommon common;
    common.bKeepAlive = req.keep_alive();
    common.bHead = req.method() == http::verb::head;
    common.strAllowOrigin = strAllowedOrigin(req, settings);
    // Set even when this request's origin did not match, because the answer would still differ for
    // another origin.
    common.bVaryOrigin = !settings.grAllowedOrigins.empty();
    if (auto optRefusal = optRefuseHost(req, settings, common)) return std::move(*optRefusal);
    // Credentials asked for and unusable: nothing is served, and every client is told why (the
    // operator sees it in the browser, not only in the log), without a word of what they hold.
    if (!settings.strCredentialsFault.empty()) {
        return complete(common, http::status::service_unavailable,
                        "credentials are set but cannot be used (" + settings.strCredentialsFault +
                            "): nothing is served until that is fixed\n",
                        "text/plain", false);
    }
    // One answer, then the connection closes: what a client without credentials sends behind
    // its request is never read as requests, however much it pipelines.
    if (!bAuthorised(req, settings)) {
        Response res = responseComplete(common, http::status::unauthorized,
                                        "credentials required\n", "text/plain", false);
        res.set(http::field::www_authenticate, kRealm);
        return complete(std::move(res));
    }
    const Target target = targetOf(svOf(req.target()));
    // Controls go first because the checks below refuse every body and every method but GET and
    // HEAD. Moving common is fine here, as this path returns.
    if (bIsControlsPath(target.path)) return replyToControls(req, state, std::move(common), target);
    if (!req.body().empty()) {
        return complete(common, http::status::payload_too_large, "requests take no body\n",
                        "text/plain", false);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = responseComplete(common, http::status::method_not_allowed,
                                        "only GET and HEAD are served\n", "text/plain", false);
        res.set(http::field::allow, "GET, HEAD");
        return complete(std::move(res));
    }
    ViewParams p;
    // The query is checked before the path, so a bad fps gets 400 on any path below, even an
    // unknown one.
    if (auto err = strParseQuery(target.query, p)) {
        return complete(common, http::status::bad_request, *err + "\n");
    }

    bool bSnapshot = false;
    if (target.path == "/") {
        if (!p.strAction) {
            return complete(common, http::status::ok, strPage(settings, p),
                            "text/html; charset=utf-8");
        }
        if (*p.strAction == "snapshot") {
            bSnapshot = true;
        } else if (*p.strAction != "stream") {
            return complete(common, http::status::bad_request, "unknown action\n");
        }
    } else if (target.path == "/snapshot.jpg") {
        bSnapshot = true;
    } else if (target.path == "/stats.json") {
        // From here on action no longer matters: it is read only for "/", so
        // "/snapshot.jpg?action=stream" is still a snapshot.
        return complete(common, http::status::ok, state.fnStats(), "application/json");
    } else if (target.path != "/stream.mjpg") {
        return complete(common, http::status::not_found, "not found\n");
    }

    // Scaling only makes frames smaller: a larger picture holds nothing more and costs far more.
    if (p.nWidth > 0 && (p.nWidth > state.nFrameWidth || p.nHeight > state.nFrameHeight)) {
        // One side too large is enough: on a 1280x720 frame, 640x800 is refused for its height.
        return complete(common, http::status::bad_request,
                        "resolution must not exceed the frame's " +
                            std::to_string(state.nFrameWidth) + "x" +
                            std::to_string(state.nFrameHeight) + "\n");
    }
    // Sequence 0 stands for no frame yet. Only a snapshot is refused for it; a stream request goes
    // on.
    if (bSnapshot && state.u64LatestSeq == 0) {
        Response res =
            responseComplete(common, http::status::service_unavailable, "no frame yet\n");
        res.set(http::field::retry_after, "1");
        return complete(std::move(res));
    }
    EncodingKey key;
    // compression=0 is accepted but encoded as 1, so both values share one key.
    key.nQuality = std::max(p.nQuality, 1);
    // The frame's own size is the default size: one encoding for both spellings.
    if (p.nWidth > 0 && (p.nWidth != state.nFrameWidth || p.nHeight != state.nFrameHeight)) {
        // Both sides are set even if only one differs; on a 1280x720 frame "1280x720" leaves the
        // key's size untouched, while "1280x360" sets both.
        key.nWidth = p.nWidth;
        key.nHeight = p.nHeight;
    }
    if (bSnapshot) return SnapshotReply{std::move(common), key, std::move(p)};
    return StreamReply{std::move(common), key, std::move(p)};
}

Response responseUnavailable(const ReplyCommon& common, std::string_view strWhy) {
    return responseComplete(common, http::status::service_unavailable, std::string(strWhy) + "\n",
                            "text/plain", false);
}

Response responseSnapshot(const ReplyCommon& common, std::string_view jpeg,
                          const FrameStamp& stamp) {
    // The JPEG is copied into the body, so the caller's bytes are not needed after the return. For
    // HEAD the copy is dropped, but its length stays in the header.
    Response res = responseComplete(common, http::status::ok, std::string(jpeg), "image/jpeg");
    char szTime[32];
    vFormatTime(stamp.i64TimeUs, szTime);
    res.set("X-Timestamp", szTime);
    res.set("X-Frame-Sequence", std::to_string(stamp.u64Seq));
    return res;
}

StreamHead responseStreamHead(const ReplyCommon& common) {
    StreamHead res(http::status::ok, 11);
    vCommonFields(res, common);
    res.set(http::field::content_type,
            "multipart/x-mixed-replace; boundary=" + std::string(kBoundary));
    res.set(http::field::pragma, "no-cache");
    // A stream has no Content-Length, so only the end of the connection marks its end, whatever
    // the client asked about keep-alive.
    res.keep_alive(false);
    return res;
}

// Writes the header that goes before each JPEG of a stream and returns its length without the
// terminating zero. It begins directly with "--", so the line break that must separate it from the
// preceding JPEG is not included.
std::size_t nPartHeader(char* pBuf, std::size_t nCapacity, std::size_t nJpegBytes,
                        const FrameStamp& stamp) {
    char szTime[32];
    vFormatTime(stamp.i64TimeUs, szTime);
    const int n = std::snprintf(pBuf, nCapacity,
                                "--%.*s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                                "X-Timestamp: %s\r\nX-Frame-Sequence: %" PRIu64 "\r\n\r\n",
                                static_cast<int>(kBoundary.size()), kBoundary.data(), nJpegBytes,
                                szTime, stamp.u64Seq);
    // snprintf returns the length it wanted, not what fitted, so the result is capped at what is
    // in the buffer. nCapacity must be at least 1, or the subtraction wraps; a capped header lacks
    // its closing blank line.
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), nCapacity - 1);
}

}  // namespace tavrel::stream
