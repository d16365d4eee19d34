// Who may connect, how many, from where, and what other web pages may read.
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "stream_fixture.h"

namespace {

using namespace streamtest;

bool bIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool bOk = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return bOk;
}

TEST_F(Stream, ManyEncodingsFromOneAddressLeaveOtherAddressesServed) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    // Sixteen distinct tiny encodings from one address: the first few are served, then 503.
    std::vector<std::unique_ptr<StreamViewer>> grGreedy;
    int nServed = 0;
    for (int q = 1; q <= 16; ++q) {
        grGreedy.push_back(std::make_unique<StreamViewer>(
            nPort, "/stream.mjpg?resolution=1x1&compression=" + std::to_string(q)));
        ASSERT_TRUE(grGreedy.back()->bOpen());
        const int nStatus = grGreedy.back()->response().nStatus;
        EXPECT_TRUE(nStatus == 200 || nStatus == 503) << nStatus;
        nServed += nStatus == 200 ? 1 : 0;
    }
    EXPECT_GE(nServed, 1);
    EXPECT_LT(nServed, 16);
    // The same address still gets the default stream and a snapshot ...
    StreamViewer own(nPort, "/stream.mjpg");
    ASSERT_TRUE(own.bOpen());
    EXPECT_EQ(own.response().nStatus, 200);
    auto rSnap = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(rSnap);
    EXPECT_EQ(rSnap->nStatus, 200);
    // ... and another address its own default stream and an encoding of its own.
    for (const char* target : {"/stream.mjpg", "/stream.mjpg?compression=50&resolution=80x60"}) {
        SCOPED_TRACE(target);
        StreamViewer other(nPort, target, 0, "127.0.0.1", "127.0.0.2");
        ASSERT_TRUE(other.bOpen());
        EXPECT_EQ(other.response().nStatus, 200);
        cv::Mat next = matFrame(160, 120, 2);
        s.PutFrame(next);
        auto part = other.optNext();
        ASSERT_TRUE(part);
        EXPECT_TRUE(optDecode(part->strJpeg));
    }
}

TEST_F(Stream, FullServerMakesRoomByClosingTheOldestIdleConnection) {
    ::setenv("TAVREL_STREAM_MAX_CONNECTIONS", "4", 1);
    ::setenv("TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS", "3", 1);
    ::setenv("TAVREL_STREAM_RESERVED_CONNECTIONS", "0", 1);
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    const auto bStillOpen = [](Conn& c) {
        pollfd p{c.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;  // nothing to read: neither data nor an end
    };

    // One address: a viewer, then two connections that never ask for anything.
    StreamViewer viewer(nPort, "/stream.mjpg");
    ASSERT_TRUE(viewer.bOpen());
    ASSERT_TRUE(viewer.optNext());
    Conn idleOld(nPort);
    std::this_thread::sleep_for(50ms);
    Conn idleNew(nPort);
    std::this_thread::sleep_for(50ms);
    // The address is at its limit: its own oldest idle connection goes for a new viewer.
    StreamViewer second(nPort, "/stream.mjpg");
    ASSERT_TRUE(second.bOpen());
    EXPECT_EQ(second.response().nStatus, 200);
    EXPECT_TRUE(idleOld.bReadToEof());
    EXPECT_TRUE(bStillOpen(idleNew));

    // Another address fills the server; then it is full, and the idle one of the address that
    // holds the most goes, though the newcomer's own is older.
    Conn idleOther(nPort, 0, "127.0.0.1", "127.0.0.2");
    std::this_thread::sleep_for(50ms);
    StreamViewer third(nPort, "/stream.mjpg", 0, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(third.bOpen());
    EXPECT_EQ(third.response().nStatus, 200);
    EXPECT_TRUE(idleNew.bReadToEof());
    EXPECT_TRUE(bStillOpen(idleOther));

    // Both hold two now: the idle one left goes, wherever it is.
    StreamViewer fourth(nPort, "/stream.mjpg", 0, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(fourth.bOpen());
    EXPECT_TRUE(idleOther.bReadToEof());

    // The viewers were never touched.
    cv::Mat next = matFrame(160, 120, 2);
    s.PutFrame(next);
    for (StreamViewer* p : {&viewer, &second, &third, &fourth}) {
        std::optional<Part> part;
        while ((part = p->optNext()) && part->u64Seq < 2) {
        }
        ASSERT_TRUE(part);
        EXPECT_EQ(part->u64Seq, 2u);
    }
}

struct OriginCase {
    const char* pszName;
    const char* pszAllowed;   // nullptr: not set
    const char* pszOrigin;    // nullptr: no Origin header
    const char* pszExpected;  // empty: no Access-Control-Allow-Origin
};

TEST_F(Stream, OtherWebPagesReadNothingUnlessAllowed) {
    const std::vector<OriginCase> grCases = {
        {"default, no origin", nullptr, nullptr, ""},
        {"default, a page", nullptr, "http://evil.example", ""},
        {"allowed page", "http://a.example, http://dash.local:8080", "http://dash.local:8080",
         "http://dash.local:8080"},
        {"other page", "http://dash.local:8080", "http://evil.example", ""},
        {"prefix of an allowed one", "http://dash.local:8080", "http://dash.local", ""},
        {"any", "*", "http://anything.example", "*"},
    };
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        if (c.pszAllowed != nullptr) {
            ::setenv("TAVREL_STREAM_ALLOW_ORIGIN", c.pszAllowed, 1);
        } else {
            ::unsetenv("TAVREL_STREAM_ALLOW_ORIGIN");
        }
        auto s = source(160, 120);
        const int nPort = tavrel::stream::nServerPort(s);
        cv::Mat m = matFrame(160, 120, 1);
        s.PutFrame(m);
        const std::string origin =
            c.pszOrigin != nullptr ? std::string("Origin: ") + c.pszOrigin + "\r\n" : "";
        for (const char* target : {"/stats.json", "/snapshot.jpg", "/", "/nope"}) {
            auto r = optGet(nPort, target, origin);
            ASSERT_TRUE(r) << target;
            EXPECT_EQ(r->strHeader("access-control-allow-origin"), c.pszExpected) << target;
        }
        StreamViewer v(nPort, "/stream.mjpg");
        ASSERT_TRUE(v.bOpen());
        if (c.pszOrigin == nullptr) {
            EXPECT_EQ(v.response().strHeader("access-control-allow-origin"), c.pszExpected);
        }
    }
}

struct CredentialCase {
    const char* pszName;
    std::string strAuthorization;  // the header's value; empty: none sent
    int nStatus;
};

TEST_F(Stream, BasicCredentialsAreAskedWhenSet) {
    // "viewer:s3cret:x" (a colon in the password is allowed) is dmlld2VyOnMzY3JldDp4.
    const std::vector<CredentialCase> grCases = {
        {"none", "", 401},
        {"right", "Basic dmlld2VyOnMzY3JldDp4", 200},
        {"scheme in other case", "basic dmlld2VyOnMzY3JldDp4", 200},
        {"wrong password", "Basic dmlld2VyOnMzY3JldDp5", 401},
        {"prefix of the right one", "Basic dmlld2VyOnMzY3JldD", 401},
        {"longer", "Basic dmlld2VyOnMzY3JldDp4eHh4", 401},
        {"other scheme", "Bearer dmlld2VyOnMzY3JldDp4", 401},
        {"empty", "Basic ", 401},
    };
    const auto tmp = std::filesystem::temp_directory_path() /
                     ("stream-credentials-" + std::to_string(::getpid()));
    {
        std::ofstream out(tmp);
        out << "viewer:s3cret:x\n";
    }
    for (const char* pszFrom : {"setting", "file"}) {
        SCOPED_TRACE(pszFrom);
        if (std::string_view(pszFrom) == "file") {
            ::unsetenv("TAVREL_STREAM_CREDENTIALS");
            ::setenv("TAVREL_STREAM_CREDENTIALS_FILE", tmp.c_str(), 1);
        } else {
            ::setenv("TAVREL_STREAM_CREDENTIALS", "viewer:s3cret:x", 1);
        }
        auto s = source(160, 120);
        const int nPort = tavrel::stream::nServerPort(s);
        cv::Mat m = matFrame(160, 120, 1);
        s.PutFrame(m);
        for (const auto& c : grCases) {
            SCOPED_TRACE(c.pszName);
            const std::string header =
                c.strAuthorization.empty() ? "" : "Authorization: " + c.strAuthorization + "\r\n";
            for (const char* target : {"/snapshot.jpg", "/stats.json", "/", "/stream.mjpg"}) {
                Conn conn(nPort);
                conn.bSend(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                           header + "\r\n");
                auto nEnd = conn.optReadUntil("\r\n\r\n");
                ASSERT_TRUE(nEnd) << target;
                const std::string head = conn.in().substr(0, *nEnd);
                EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.nStatus), 0), 0u)
                    << target << "\n"
                    << head;
                if (c.nStatus == 401) {
                    EXPECT_NE(head.find("WWW-Authenticate: Basic realm="), std::string::npos);
                    EXPECT_EQ(conn.in().find("s3cret"), std::string::npos);
                }
            }
        }
    }
    ::unsetenv("TAVREL_STREAM_CREDENTIALS_FILE");
    std::filesystem::remove(tmp);
}

struct BindCase {
    const char* pszBind;
    const char* pszHost;
    bool bServed;
    const char* pszAddressShown;  // the viewer's address in the figures, up to the port
};

TEST_F(Stream, ServesTheAddressesItIsBoundTo) {
    if (!bIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const std::vector<BindCase> grCases = {
        {"::", "::1", true, "[::1]:"},
        {"::", "127.0.0.1", true, "127.0.0.1:"},
        {"::1", "::1", true, "[::1]:"},
        {"::1", "127.0.0.1", false, ""},
        {"127.0.0.1", "127.0.0.1", true, "127.0.0.1:"},
        {"127.0.0.1", "::1", false, ""},
        {"127.0.0.1", "127.0.0.2", false, ""},
        {"", "127.0.0.2", true, "127.0.0.1:"},
    };
    for (const auto& c : grCases) {
        SCOPED_TRACE(std::string(c.pszBind) + " from " + c.pszHost);
        ::setenv("TAVREL_STREAM_BIND", c.pszBind, 1);
        auto s = source(160, 120);
        s.CreateIntegerProperty("gain", 0, 100, 1, 10, 10);
        const int nPort = tavrel::stream::nServerPort(s);
        StreamViewer v(nPort, "/stream.mjpg", 0, c.pszHost);
        if (!c.bServed) {
            EXPECT_FALSE(v.conn().bConnected());
            continue;
        }
        ASSERT_TRUE(v.bOpen());
        cv::Mat m = matFrame(160, 120, 1);
        s.PutFrame(m);
        ASSERT_TRUE(v.optNext());
        auto j = jStatsOnce(
            nPort, [](const auto& jSeen) { return jSeen["viewers"].size() == 1; }, c.pszHost);
        ASSERT_EQ(j["viewers"].size(), 1u);
        EXPECT_EQ(j["viewers"][0]["address"].get<std::string>().rfind(c.pszAddressShown, 0), 0u)
            << j["viewers"][0]["address"];
        // Every client here is on this machine, so by default it may change the controls.
        auto rList = optGet(nPort, "/controls.json", "", c.pszHost);
        ASSERT_TRUE(rList);
        ASSERT_EQ(rList->nStatus, 200);
        EXPECT_EQ(nlohmann::json::parse(rList->strBody)["may_change"], true);
    }
    ::setenv("TAVREL_STREAM_BIND", "not-an-address", 1);
    cs::CvSource bad = frc::CameraServer::PutVideo("Vision", 32, 24);
    EXPECT_EQ(tavrel::stream::nServerPort(bad), -1);
}

TEST_F(Stream, StatsTellTheFrameAgeStallAndLatency) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    auto j = jStats(nPort);
    EXPECT_TRUE(j["frame_age_ms"].is_null());
    EXPECT_TRUE(j["latency_ms"]["p50"].is_null());
    EXPECT_TRUE(j["latency_ms"]["p99"].is_null());
    EXPECT_TRUE(j["stalled"].is_boolean());

    StreamViewer v(nPort, "/stream.mjpg");
    ASSERT_TRUE(v.bOpen());
    const auto tpStart = Clock::now();
    int k = 0;
    // Frames every 20 ms for a little over a second: a latency window is complete.
    while (Clock::now() - tpStart < 1300ms) {
        cv::Mat m = matFrame(160, 120, ++k);
        s.PutFrame(m);
        ASSERT_TRUE(v.optNext());
        std::this_thread::sleep_for(20ms);
    }
    j = jStatsOnce(nPort, [&](const auto& jSeen) { return jSeen["frames_put"] == k; });
    ASSERT_TRUE(j["frame_age_ms"].is_number());
    EXPECT_GE(j["frame_age_ms"].get<double>(), 0.0);
    EXPECT_FALSE(j["stalled"].get<bool>());
    j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["latency_ms"]["p50"].is_number(); });
    ASSERT_TRUE(j["latency_ms"]["p50"].is_number());
    EXPECT_GE(j["latency_ms"]["p99"].get<double>(), j["latency_ms"]["p50"].get<double>());
    EXPECT_GT(j["latency_ms"]["p50"].get<double>(), 0.0);

    // No frame for more than a second (and five intervals): stalled, the age tells how long.
    j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["stalled"] == true; });
    EXPECT_TRUE(j["stalled"].get<bool>());
    EXPECT_GT(j["frame_age_ms"].get<double>(), 1000.0);
    // Nothing sent for a second: no latency to tell.
    j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["latency_ms"]["p50"].is_null(); });
    EXPECT_TRUE(j["latency_ms"]["p50"].is_null());
    cv::Mat m = matFrame(160, 120, ++k);
    s.PutFrame(m);
    j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["stalled"] == false; });
    EXPECT_FALSE(j["stalled"].get<bool>());
}

struct GatewayCase {
    const char* pszName;
    const char* pszGateway;     // TAVREL_WEBRTC_GATEWAY; nullptr: not set
    const char* pszMountpoint;  // TAVREL_WEBRTC_MOUNTPOINT; nullptr: not set
    const char* pszAttributes;  // what the page's body then carries
};

// The gateway's address goes into the page as it stands: only a plain http(s) URL is taken, so
// a value can never leave its attribute (or the URL the page's script builds from it).
TEST_F(Stream, PageNamesOnlyAPlainGatewayUrl) {
    const std::vector<GatewayCase> grCases = {
        {"none", nullptr, nullptr, R"(data-webrtc-gateway="" data-webrtc-mountpoint="1")"},
        {"a gateway", "http://10.0.0.5:8088/janus", "7",
         R"(data-webrtc-gateway="http://10.0.0.5:8088/janus" data-webrtc-mountpoint="7")"},
        {"https", "https://gw.local/janus", nullptr,
         R"(data-webrtc-gateway="https://gw.local/janus" data-webrtc-mountpoint="1")"},
        {"a quote", "http://x/\"><script>alert(1)</script>", nullptr,
         R"(data-webrtc-gateway="" data-webrtc-mountpoint="1")"},
        {"a space", "http://x/ janus", "0", R"(data-webrtc-gateway="" data-webrtc-mountpoint="1")"},
        {"another scheme", "javascript:alert(1)", "x",
         R"(data-webrtc-gateway="" data-webrtc-mountpoint="1")"},
        {"no host", "http://", nullptr, R"(data-webrtc-gateway="" data-webrtc-mountpoint="1")"},
    };
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        for (auto [pszVar, pszValue] : {std::pair{"TAVREL_WEBRTC_GATEWAY", c.pszGateway},
                                        std::pair{"TAVREL_WEBRTC_MOUNTPOINT", c.pszMountpoint}}) {
            if (pszValue != nullptr) {
                ::setenv(pszVar, pszValue, 1);
            } else {
                ::unsetenv(pszVar);
            }
        }
        auto s = source(160, 120);
        auto r = optGet(tavrel::stream::nServerPort(s), "/");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->nStatus, 200);
        EXPECT_NE(r->strBody.find(c.pszAttributes), std::string::npos) << r->strBody.substr(0, 600);
        EXPECT_EQ(r->strBody.find("<script>alert"), std::string::npos);
    }
    ::unsetenv("TAVREL_WEBRTC_GATEWAY");
    ::unsetenv("TAVREL_WEBRTC_MOUNTPOINT");
}

}  // namespace
