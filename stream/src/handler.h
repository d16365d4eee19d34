// The request path as a function: a parsed request and a snapshot of the source's state in, a
// complete answer (or what to stream) out. No socket and no thread; the one clock it reads is the
// server's, through the figures callback (fnStats). The session writes what this returns, and the
// fuzz target drives it with arbitrary bytes.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controls.h"
#include "encoding_key.h"
#include "settings.h"

namespace tavrel::stream {

namespace http = boost::beast::http;

// Bodies are read only up to kMaxBodyBytes: the only requests that carry one set controls.
using Request = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;
using StreamHead = http::response<http::empty_body>;

// The whole header, request line and fields; Beast limits the two each on its own, so the session
// checks the total it read as well.
inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::string_view kBoundary = "tavrelframe";

// Query parameters a viewer may give.
struct ViewParams {
    std::optional<std::string> strAction;
    int nFpsCap = 0;  // 0: no cap
    int nQuality = kDefaultQuality;
    int nWidth = 0;  // 0: the frame's own size
    int nHeight = 0;
};

// Parses the query part of a target; returns an error text for a bad value.
std::optional<std::string> strParseQuery(std::string_view query, ViewParams& params);

// The HTML page of "/".
std::string strPage(const Settings& opts, const ViewParams& params);

// What the handler sees of the source when a request arrives.
struct HandlerState {
    const Settings& settings;
    std::uint64_t u64LatestSeq = 0;  // 0: no frame yet
    int nFrameWidth = 0;             // the latest frame's size, or the announced one before it
    int nFrameHeight = 0;
    const std::function<std::string()>& fnStats;  // the body of /stats.json
    const Properties* pProperties = nullptr;      // the source's controls; null: none
    bool bLoopbackClient = false;                 // the client is on this machine
};

// What every answer to a request shares, whatever its route.
struct ReplyCommon {
    bool bKeepAlive = false;
    bool bHead = false;          // HEAD: every answer without its body
    std::string strAllowOrigin;  // empty: no Access-Control-Allow-Origin
    bool bVaryOrigin = false;    // the answer depends on the request's Origin
};

// The answer whole, to be written as it is.
struct CompleteReply {
    Response response;
};

// A stream or a snapshot: what to encode; their answers follow once there is a frame.
struct StreamReply {
    ReplyCommon common;
    EncodingKey key;
    ViewParams params;
};
struct SnapshotReply {
    ReplyCommon common;
    EncodingKey key;
    ViewParams params;
};

// The changes (or the save) go to the source's owner; the answer follows.
struct ControlsReply {
    ReplyCommon common;
    std::vector<PropertyChange> grChanges;
    bool bSave = false;
};

using Reply = std::variant<CompleteReply, StreamReply, SnapshotReply, ControlsReply>;

// A request's target, split once.
struct Target {
    std::string_view path;
    std::string_view query;  // after '?'; empty without one
};
Target targetOf(std::string_view target);

// The one builder of a complete answer: text of a type, under what every answer shares.
Response responseComplete(const ReplyCommon& common, http::status status, std::string strBody,
                          std::string_view strType = "text/plain", bool bKeepAlive = true);

// The routes of the controls (/controls.json, POST /controls, POST /controls/save);
// controls_http.cpp.
bool bIsControlsPath(std::string_view path);
Reply replyToControls(const Request& req, const HandlerState& state, ReplyCommon common,
                      Target target);
// The answer to a ControlsReply, once the owner has had it.
Response responseControls(const ReplyCommon& common, int nStatus, std::string strBody);

// The limits every request is read under.
void vLimitParser(RequestParser& parser);

// The answer to a request the parser refused (431, 413 or 400); the connection closes after it.
Response responseToUnreadable(boost::beast::error_code ec);

Reply replyTo(const Request& req, const HandlerState& state);

// Answers that depend on what happens after the reply: the encoder refused (503), the frame did
// not come in time (503), the frame (200).
Response responseUnavailable(const ReplyCommon& common, std::string_view strWhy);
Response responseSnapshot(const ReplyCommon& common, std::string_view jpeg,
                          const FrameStamp& stamp);
StreamHead responseStreamHead(const ReplyCommon& common);

// The header of one part of the stream, written into buf; returns its length.
std::size_t nPartHeader(char* pBuf, std::size_t nCapacity, std::size_t nJpegBytes,
                        const FrameStamp& stamp);
inline constexpr std::size_t kMaxPartHeader = 256;

}  // namespace tavrel::stream
