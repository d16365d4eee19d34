// One HTTP connection of a source's server: requests, then possibly a stream or a snapshot.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jpeg.h"
#include "source.h"

namespace tavrel::stream {

// Query parameters a viewer may give.
struct ViewParams {
    std::optional<std::string> strAction;
    int nFpsCap = 0;  // 0: no cap
    int nQuality = 80;
    int nWidth = 0;  // 0: the frame's own size
    int nHeight = 0;
};

// Parses the query part of a target; returns an error text for a bad value.
std::optional<std::string> strParseQuery(std::string_view query, ViewParams& params);

// The HTML page of "/".
std::string strPage(const Options& opts, const ViewParams& params);

// Lives on the source's server thread; every member is touched there only.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Source& source, boost::asio::ip::tcp::socket socket, std::uint64_t u64Id);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void vStart();
    void vClose();
    // A frame the session waited for (Source::rTakeOrWait).
    void vOnFrame(JpegRef jpeg);

    bool bIsViewer() const { return m_eKind != Kind::kRequest; }
    nlohmann::json jStats() const;
    void vSample(double dSeconds);

private:
    enum class Kind { kRequest, kStream, kSnapshot };

    void vReadRequest();
    void vOnRequest(boost::beast::error_code ec);
    void vRoute();
    void vRespond(boost::beast::http::status status, std::string strBody,
                  std::string_view strContentType, bool bKeepAlive);
    void vAfterResponse(bool bKeepAlive);
    void vLingeringClose();

    bool bAttach();
    void vStartStream();
    void vStreamNext();
    void vStreamReady();
    void vSendPart(JpegRef jpeg);
    void vDrain();
    void vStartSnapshot();
    void vSendSnapshot(JpegRef jpeg);

    // One timer for every deadline of the session; a generation number makes a cancelled wait
    // that had already fired a no-op.
    template <class F>
    void vArm(std::chrono::steady_clock::duration d, F&& onExpiry);
    void vDisarm() {
        ++m_u32TimerGen;
        m_timer.cancel();
    }

    Source& m_src;
    const std::uint64_t m_u64Id;
    std::string m_strPeer;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buf;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> m_parser;
    std::unique_ptr<boost::beast::http::response<boost::beast::http::string_body>> m_pResponse;
    boost::beast::http::response<boost::beast::http::empty_body> m_streamHeader;
    boost::asio::steady_timer m_timer;
    std::uint32_t m_u32TimerGen = 0;
    bool m_bClosed = false;

    Kind m_eKind = Kind::kRequest;
    ViewParams m_params;
    Encoding* m_pEncoding = nullptr;  // attached while streaming or waiting for a snapshot
    JpegRef m_inFlight;               // the frame being written; at most one per viewer
    std::array<char, 256> m_grPartHeader{};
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
};

}  // namespace tavrel::stream
