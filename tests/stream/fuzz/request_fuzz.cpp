// The request path under arbitrary bytes: Beast's parser under the server's limits, the
// handler, and every answer that can follow its reply. The first byte picks the source's state
// and settings, the rest is what a client sent. Any broken promise aborts.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "handler.h"

namespace {

using namespace tavrel::stream;

Settings settingsFor(std::uint8_t u8Mode) {
    Settings s;
    s.strName = "Vision <&> \xff";
    s.nWidth = 1280;
    s.nHeight = 800;
    if (u8Mode & 1) s.strCredentials = "viewer:s3cret";
    if (u8Mode & 2) s.grAllowedOrigins = {"http://dash.local:8080", "http://a.example"};
    if (u8Mode & 4) s.grAllowedOrigins = {"*"};
    if (u8Mode & 128) s.eControlAccess = ControlAccess::kOpen;
    // Combinations that the origins above make redundant pick the rest.
    if ((u8Mode & 5) == 5) s.strCredentialsFault = "TAVREL_STREAM_CREDENTIALS_FILE: not found";
    s.grHosts = {"robot", "robot.local"};
    if ((u8Mode & 6) == 6) s.grHosts = {"*"};
    return s;
}

// One property of each kind, as an owner publishes a camera's controls.
const Properties& properties() {
    static const Properties* pProps = [] {
        auto* p = new Properties;
        p->nCreate({"gain", PropertyKind::kInteger, 0, 480, 1, 16, 16, {}, false, false});
        p->nCreate({"horizontal_flip", PropertyKind::kBoolean, 0, 1, 1, 0, 0, {}, false, false});
        p->nCreate({"test_pattern",
                    PropertyKind::kEnum,
                    0,
                    2,
                    1,
                    0,
                    0,
                    {"Disabled", "Vertical Bars", "Checkerboard"},
                    false,
                    false});
        p->nCreate({"auto_exposure",
                    PropertyKind::kEnum,
                    1,
                    3,
                    1,
                    1,
                    1,
                    {"", "Manual", "", "Aperture"},
                    false,
                    true});
        p->nCreate({"pixel_rate", PropertyKind::kInteger, 0, 100, 1, 7, 7, {}, true, false});
        return p;
    }();
    return *pProps;
}

// Whether a request names this machine, told apart from the handler's own reading: the name
// before the port, or the bracketed IPv6 literal.
bool bNamesThisMachine(const Request& req, const Settings& settings) {
    if (req.count(http::field::host) == 0) return req.version() < 11;
    if (req.count(http::field::host) != 1) return false;
    std::string host(req[http::field::host]);
    if (settings.grHosts == std::vector<std::string>{"*"}) return !host.empty();
    if (host.rfind('[', 0) == 0) return host.find(']') != std::string::npos;
    host = host.substr(0, host.find(':'));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || host == "robot" || host == "robot.local") return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

template <class Message>
std::string strWire(const Message& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

void vCheckComplete(const Response& res, const Settings& settings, bool bHead = false) {
    const std::string wire = strWire(res);
    FUZZ_CHECK(wire.rfind("HTTP/1.1 ", 0) == 0);
    FUZZ_CHECK(res.has_content_length());
    // HEAD: the length GET would have, and no body.
    FUZZ_CHECK(!bHead || res.body().empty());
    if (!bHead) FUZZ_CHECK(res[http::field::content_length] == std::to_string(res.body().size()));
    if (settings.grAllowedOrigins.empty()) {
        FUZZ_CHECK(res.find(http::field::access_control_allow_origin) == res.end());
    }
    FUZZ_CHECK(wire.find("s3cret") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pu8Data, std::size_t nSize) {
    if (nSize == 0) return 0;
    const std::uint8_t u8Mode = pu8Data[0];
    const Settings settings = settingsFor(u8Mode);
    const std::uint64_t u64Seq = (u8Mode & 8) ? 0 : 42;
    // The latest frame smaller than announced, as frames of another size may be.
    const int nFrameWidth = (u8Mode & 16) ? 640 : 1280;
    const int nFrameHeight = (u8Mode & 16) ? 400 : 800;
    const std::function<std::string()> fnStats = [] { return std::string("{}\n"); };

    RequestParser parser;
    vLimitParser(parser);
    boost::beast::error_code ec;
    // Fed as the session's reads would be: in pieces, the unparsed rest offered again.
    const std::size_t nStep = 1 + (u8Mode >> 5) * 97;
    std::string_view rest(reinterpret_cast<const char*>(pu8Data + 1), nSize - 1);
    std::string buffered;
    std::size_t nConsumed = 0;
    while (!parser.is_done() && !rest.empty()) {
        const std::size_t n = std::min(nStep, rest.size());
        buffered.append(rest.substr(0, n));
        rest.remove_prefix(n);
        const std::size_t nUsed = parser.put(boost::asio::buffer(buffered), ec);
        nConsumed += nUsed;
        buffered.erase(0, nUsed);
        if (ec == http::error::need_more) {
            ec = {};
        } else if (ec) {
            break;
        }
    }
    if (ec) {
        vCheckComplete(responseToUnreadable(ec), settings);
        return 0;
    }
    if (!parser.is_done()) return 0;
    // The session's own check of the whole header's size.
    FUZZ_CHECK(nConsumed <= 2 * kMaxHeaderBytes);
    if (nConsumed > kMaxHeaderBytes) {
        vCheckComplete(responseToUnreadable(http::error::header_limit), settings);
        return 0;
    }

    const Request& req = parser.get();
    const bool bHead = req.method() == http::verb::head;
    const HandlerState state{settings, u64Seq,        nFrameWidth,       nFrameHeight,
                             fnStats,  &properties(), (u8Mode & 64) != 0};
    const Reply reply = replyTo(req, state);
    const auto* pComplete = std::get_if<CompleteReply>(&reply);
    const ReplyCommon* pCommon = std::visit(
        [](const auto& r) -> const ReplyCommon* {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, CompleteReply>) {
                return nullptr;
            } else {
                return &r.common;
            }
        },
        reply);
    // A complete answer's HEAD is checked with the rest of it (vCheckComplete).
    if (pCommon != nullptr) FUZZ_CHECK(pCommon->bHead == bHead);
    const unsigned nStatus = pComplete != nullptr ? pComplete->response.result_int() : 200;
    const bool bServed = pComplete == nullptr || nStatus < 300;
    // Nothing is served to a request for another name, without credentials, or while the
    // credentials cannot be used; each of those answers ends the connection.
    if (!bNamesThisMachine(req, settings)) {
        FUZZ_CHECK(pComplete != nullptr && (nStatus == 400 || nStatus == 421));
    }
    if (!settings.strCredentialsFault.empty()) FUZZ_CHECK(!bServed);
    if (!settings.strCredentials.empty() && req.find(http::field::authorization) == req.end()) {
        FUZZ_CHECK(!bServed);
    }
    if (nStatus == 401 || nStatus == 421 || !settings.strCredentialsFault.empty()) {
        FUZZ_CHECK(pComplete == nullptr || !pComplete->response.keep_alive());
    }
    if (pComplete != nullptr) {
        vCheckComplete(pComplete->response, settings, bHead);
        return 0;
    }
    if (const auto* pControls = std::get_if<ControlsReply>(&reply)) {
        // Only a JSON POST of a client that may change gets here, and only changes the table
        // allows.
        FUZZ_CHECK(parser.get().method() == http::verb::post);
        FUZZ_CHECK(state.bLoopbackClient || !settings.strCredentials.empty() ||
                   settings.eControlAccess == ControlAccess::kOpen);
        FUZZ_CHECK(pControls->grChanges.size() <= properties().nCount());
        for (const PropertyChange& c : pControls->grChanges) {
            const auto info = properties().optInfo(c.nIndex);
            FUZZ_CHECK(info && !info->bReadOnly);
            FUZZ_CHECK(c.nValue >= info->nMin && c.nValue <= info->nMax);
            if (info->eKind == PropertyKind::kEnum) {
                FUZZ_CHECK(!info->grChoices.at(static_cast<std::size_t>(c.nValue)).empty());
            }
        }
        vCheckComplete(responseControls(pControls->common, 200, properties().strValues()),
                       settings);
        return 0;
    }
    const auto* pSnapshot = std::get_if<SnapshotReply>(&reply);
    const EncodingKey key =
        pSnapshot != nullptr ? pSnapshot->key : std::get<StreamReply>(reply).key;
    const ReplyCommon& common = *pCommon;
    FUZZ_CHECK(key.nQuality >= 1 && key.nQuality <= 100);
    FUZZ_CHECK(key.nWidth <= nFrameWidth && key.nHeight <= nFrameHeight);
    FUZZ_CHECK((key.nWidth == 0) == (key.nHeight == 0));
    if (pSnapshot != nullptr) FUZZ_CHECK(u64Seq != 0);
    vCheckComplete(responseUnavailable(common, "too many different encodings in use"), settings,
                   bHead);
    const std::string jpeg(static_cast<std::size_t>(u8Mode) * 13, '\xd8');
    const FrameStamp stamp{u64Seq, 1766530000123456 + u8Mode, {}};
    const Response snapshot = responseSnapshot(common, jpeg, stamp);
    vCheckComplete(snapshot, settings, bHead);
    FUZZ_CHECK(snapshot[http::field::content_length] == std::to_string(jpeg.size()));
    FUZZ_CHECK(strWire(responseStreamHead(common)).find("boundary=tavrelframe") !=
               std::string::npos);
    char szPart[kMaxPartHeader];
    const std::size_t nPart = nPartHeader(szPart, sizeof szPart, jpeg.size(), stamp);
    FUZZ_CHECK(nPart > 0 && nPart < sizeof szPart);
    return 0;
}
