// What a request must be to be served (credentials that can be used, a Host that names this
// machine, a header within the limit), and answers that are not a plain GET: HEAD, a viewer that
// half-closes, clients that pipeline behind a refusal.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "settings.h"
#include "stream_fixture.h"

namespace {

using namespace streamtest;
namespace fs = std::filesystem;

constexpr const char* kRoutes[] = {"/",           "/stream.mjpg",    "/snapshot.jpg",
                                   "/stats.json", "/?action=stream", "/?action=snapshot"};

// "viewer:s3cret" as HTTP Basic credentials.
constexpr const char* kAuthorization = "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n";

// The status line and fields of the answer to one raw request (its body, a stream's parts, are
// left in conn.in()); nullopt when none comes.
std::optional<Response> optHead(Conn& conn) {
    namespace http = boost::beast::http;
    auto nEnd = conn.optReadUntil("\r\n\r\n");
    if (!nEnd) return std::nullopt;
    http::response_parser<http::empty_body> p;
    p.skip(true);  // a HEAD answer's Content-Length announces no body
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(conn.in().data(), *nEnd), ec);
    if (ec || !p.is_header_done()) return std::nullopt;
    conn.in().erase(0, *nEnd);
    return responseOf(p);
}

std::optional<Response> optAsk(int nPort, const std::string& strRequest,
                               const char* pszFrom = nullptr) {
    Conn conn(nPort, 0, "127.0.0.1", pszFrom);
    if (!conn.bConnected() || !conn.bSend(strRequest)) return std::nullopt;
    return optHead(conn);
}

std::string strRequest(const std::string& strTarget, const std::string& strHeaders = "",
                       const char* pszMethod = "GET") {
    return std::string(pszMethod) + " " + strTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           strHeaders + "\r\n";
}

// A file in the temporary folder, removed with its owner.
class TempPath {
public:
    explicit TempPath(const std::string& strName)
        : m_path(fs::temp_directory_path() /
                 ("stream-" + strName + "-" + std::to_string(::getpid()))) {
        fs::remove_all(m_path);
    }
    ~TempPath() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    const fs::path& path() const { return m_path; }
    void vWrite(const std::string& strText, fs::perms perms) const {
        std::ofstream(m_path) << strText;
        fs::permissions(m_path, perms);
    }

private:
    fs::path m_path;
};

std::vector<std::string> grLinesWith(const std::string& strText, std::string_view what) {
    std::vector<std::string> gr;
    std::size_t nStart = 0;
    while (nStart < strText.size()) {
        const std::size_t nEnd = std::min(strText.find('\n', nStart), strText.size());
        const std::string line = strText.substr(nStart, nEnd - nStart);
        if (line.find(what) != std::string::npos) gr.push_back(line);
        nStart = nEnd + 1;
    }
    return gr;
}

// ---- credentials that cannot be used

enum class Setup { kFile, kVariable };

struct UnusableCase {
    const char* pszName;
    Setup eSetup;
    // kFile: what the file holds (nullptr: no file); kVariable: the setting's value.
    const char* pszContent;
    const char* pszReason;     // in the line that tells the fault
    bool bUnreadable = false;  // the file's mode lets no one read it
    bool bDirectory = false;
    bool bFifo = false;
};

// Reading the file as another user than root, which reads every file: the effective user is
// nobody's while the source reads its settings.
class AsNobody {
public:
    explicit AsNobody(bool bWanted) : m_bSwitched(bWanted && ::geteuid() == 0) {
        if (m_bSwitched && ::seteuid(65534) != 0) m_bSwitched = false;
    }
    ~AsNobody() {
        if (m_bSwitched) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    bool m_bSwitched;
};

TEST_F(Stream, UnusableCredentialsRefuseEveryRequestWithTheReason) {
    const std::vector<UnusableCase> grCases = {
        {"missing file", Setup::kFile, nullptr, "not found"},
        {"empty file", Setup::kFile, "", "empty"},
        {"a directory", Setup::kFile, nullptr, "a directory", false, true},
        {"a FIFO", Setup::kFile, nullptr, "not a regular file", false, false, true},
        {"no colon", Setup::kFile, "viewers3cret\n", "malformed"},
        {"blank first line", Setup::kFile, "\nviewer:s3cret\n", "malformed"},
        {"no password", Setup::kFile, "viewer:\n", "malformed"},
        {"no permission", Setup::kFile, "viewer:s3cret\n", "permission denied", true},
        {"variable without colon", Setup::kVariable, "viewers3cret", "malformed"},
        {"variable without user", Setup::kVariable, ":s3cret", "malformed"},
    };
    const TempPath file("bad-credentials");
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        fs::remove_all(file.path());
        const char* pszVariable = "TAVREL_STREAM_CREDENTIALS_FILE";
        if (c.eSetup == Setup::kFile) {
            if (c.bDirectory) fs::create_directory(file.path());
            if (c.bFifo) {
                ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0);
            }
            if (c.pszContent != nullptr) {
                file.vWrite(c.pszContent, c.bUnreadable
                                              ? fs::perms::none
                                              : fs::perms::owner_read | fs::perms::owner_write);
            }
            ::unsetenv("TAVREL_STREAM_CREDENTIALS");
            ::setenv(pszVariable, file.path().c_str(), 1);
        } else {
            pszVariable = "TAVREL_STREAM_CREDENTIALS";
            ::unsetenv("TAVREL_STREAM_CREDENTIALS_FILE");
            ::setenv(pszVariable, c.pszContent, 1);
        }
        ::testing::internal::CaptureStderr();
        cs::CvSource s;
        {
            const AsNobody nobody(c.bUnreadable);
            s = source(160, 120);
        }
        const std::string strErr = ::testing::internal::GetCapturedStderr();
        const int nPort = tavrel::stream::nServerPort(s);
        ASSERT_GT(nPort, 0);
        cv::Mat m = matFrame(160, 120, 1);
        s.PutFrame(m);

        // One line, naming the setting and the reason, and nothing of what it holds.
        const auto grLines =
            grLinesWith(strErr, std::string(pszVariable) + (c.eSetup == Setup::kFile ? "=" : " "));
        ASSERT_EQ(grLines.size(), 1u) << strErr;
        EXPECT_NE(grLines[0].find(c.pszReason), std::string::npos) << grLines[0];
        EXPECT_EQ(strErr.find("s3cret"), std::string::npos) << strErr;

        // Nothing is served, with or without the credentials the file would have given.
        for (const char* pszTarget : kRoutes) {
            for (const std::string& strAuth : {std::string(), std::string(kAuthorization)}) {
                for (const char* pszMethod : {"GET", "HEAD"}) {
                    SCOPED_TRACE(std::string(pszMethod) + " " + pszTarget +
                                 (strAuth.empty() ? "" : " with credentials"));
                    Conn conn(nPort);
                    ASSERT_TRUE(conn.bSend(strRequest(pszTarget, strAuth, pszMethod)));
                    auto r = optHead(conn);
                    ASSERT_TRUE(r);
                    EXPECT_EQ(r->nStatus, 503);
                    EXPECT_TRUE(conn.bReadToEof());
                    EXPECT_EQ(conn.in().find("s3cret"), std::string::npos);
                    if (std::string_view(pszMethod) == "GET") {
                        EXPECT_NE(conn.in().find(c.pszReason), std::string::npos) << conn.in();
                    }
                }
            }
        }
    }
    ::unsetenv("TAVREL_STREAM_CREDENTIALS_FILE");
    ::unsetenv("TAVREL_STREAM_CREDENTIALS");
}

TEST_F(Stream, CredentialsFileOpenToOtherUsersIsUsedWithAWarning) {
    const TempPath file("open-credentials");
    struct ModeCase {
        fs::perms perms;
        bool bWarned;
    };
    using P = fs::perms;
    for (const ModeCase& c :
         {ModeCase{P::owner_read | P::owner_write, false}, ModeCase{P::owner_read, false},
          ModeCase{P::owner_read | P::owner_write | P::group_read | P::others_read, true},
          ModeCase{P::owner_read | P::group_read, true}}) {
        SCOPED_TRACE(static_cast<int>(c.perms));
        file.vWrite("viewer:s3cret\r\nsecond line ignored\n", c.perms);
        ::setenv("TAVREL_STREAM_CREDENTIALS_FILE", file.path().c_str(), 1);
        ::testing::internal::CaptureStderr();
        auto s = source(160, 120);
        const std::string strErr = ::testing::internal::GetCapturedStderr();
        const auto grWarnings = grLinesWith(strErr, "warning");
        if (c.bWarned) {
            ASSERT_EQ(grWarnings.size(), 1u) << strErr;
            char szMode[8];
            std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(c.perms));
            EXPECT_NE(grWarnings[0].find(szMode), std::string::npos) << grWarnings[0];
            EXPECT_NE(grWarnings[0].find("TAVREL_STREAM_CREDENTIALS_FILE"), std::string::npos);
        } else {
            EXPECT_TRUE(grWarnings.empty()) << strErr;
        }
        EXPECT_EQ(strErr.find("s3cret"), std::string::npos);
        const int nPort = tavrel::stream::nServerPort(s);
        cv::Mat m = matFrame(160, 120, 1);
        s.PutFrame(m);
        auto rWithout = optAsk(nPort, strRequest("/snapshot.jpg"));
        ASSERT_TRUE(rWithout);
        EXPECT_EQ(rWithout->nStatus, 401);
        auto rWith = optGet(nPort, "/snapshot.jpg", kAuthorization);
        ASSERT_TRUE(rWith);
        EXPECT_EQ(rWith->nStatus, 200);
    }
    ::unsetenv("TAVREL_STREAM_CREDENTIALS_FILE");
}

TEST_F(Stream, PipeliningBehindA401GetsOneAnswerAndTheConnectionCloses) {
    ::setenv("TAVREL_STREAM_CREDENTIALS", "viewer:s3cret", 1);
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);

    // Two addresses, each with connections that pipeline hundreds of requests, never read, and
    // keep sending until the server has closed on them.
    constexpr int kPerAddress = 8;
    std::string strBurst;
    for (int i = 0; i < 700; ++i) strBurst += strRequest("/");
    std::vector<std::unique_ptr<Conn>> grConns;
    std::atomic<int> nRefused{0};         // senders stopped by the server, not by the hang guard
    std::vector<std::jthread> grSenders;  // joined however the test ends
    for (const char* pszFrom : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < kPerAddress; ++i) {
            grConns.push_back(std::make_unique<Conn>(nPort, 0, "127.0.0.1", pszFrom));
            ASSERT_TRUE(grConns.back()->bConnected());
        }
    }
    for (auto& p : grConns) {
        grSenders.emplace_back([&strBurst, &nRefused, pConn = p.get()] {
            const auto tpEnd = Clock::now() + kTimeout;
            while (Clock::now() < tpEnd) {
                if (!pConn->bSend(strBurst)) {
                    ++nRefused;
                    return;
                }
            }
        });
    }
    // A newcomer with credentials is served meanwhile.
    auto rSnap = optGet(nPort, "/snapshot.jpg", kAuthorization, "127.0.0.1", "127.0.0.4");
    ASSERT_TRUE(rSnap);
    EXPECT_EQ(rSnap->nStatus, 200);
    for (auto& t : grSenders) t.join();
    EXPECT_EQ(nRefused, static_cast<int>(grConns.size())) << "connections left open to senders";
    for (auto& p : grConns) {
        EXPECT_TRUE(p->bReadToEof());
        std::size_t nAnswers = 0;
        for (std::size_t n = p->in().find("HTTP/1.1 "); n != std::string::npos;
             n = p->in().find("HTTP/1.1 ", n + 1)) {
            ++nAnswers;
        }
        EXPECT_EQ(nAnswers, 1u);
        EXPECT_EQ(p->in().rfind("HTTP/1.1 401", 0), 0u) << p->in().substr(0, 200);
    }
    auto rAfter = optGet(nPort, "/snapshot.jpg", kAuthorization, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(rAfter);
    EXPECT_EQ(rAfter->nStatus, 200);
    ::unsetenv("TAVREL_STREAM_CREDENTIALS");
}

// ---- Host

struct HostCase {
    const char* pszName;
    std::string strHostLines;  // the Host header lines as sent
    int nStatus;
    const char* pszVersion = "HTTP/1.1";
};

std::string strMachineName() {
    char sz[256] = {};
    ::gethostname(sz, sizeof sz - 1);
    return sz;
}

TEST_F(Stream, RequestsMustNameThisMachine) {
    ::setenv("TAVREL_STREAM_HOSTS", "robot.example, Cam.Lan.", 1);
    // Every case from one client: its share of the server is not what this is about.
    ::setenv("TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS", "256", 1);
    const std::string strName = strMachineName();
    const std::string strShort = strName.substr(0, strName.find('.'));
    const std::vector<HostCase> grCases = {
        {"rebinding name", "Host: attacker.example\r\n", 421},
        {"rebinding name with a port", "Host: attacker.example:1181\r\n", 421},
        {"a name that ends like ours", "Host: notlocalhost\r\n", 421},
        {"a subdomain of a listed name", "Host: x.robot.example\r\n", 421},
        {"HTTP/1.0 with a foreign name", "Host: attacker.example\r\n", 421, "HTTP/1.0"},
        {"localhost", "Host: localhost\r\n", 200},
        {"localhost, other case, port, dot", "Host: LocalHost.:1181\r\n", 200},
        {"IPv4", "Host: 127.0.0.1\r\n", 200},
        {"IPv4 with a port", "Host: 127.0.0.1:8080\r\n", 200},
        {"another IPv4 address", "Host: 192.168.1.20\r\n", 200},
        {"IPv6", "Host: [::1]\r\n", 200},
        {"IPv6 with a port", "Host: [::1]:1181\r\n", 200},
        {"host name", "Host: " + strName + "\r\n", 200},
        {"short host name", "Host: " + strShort + "\r\n", 200},
        {"mDNS name", "Host: " + strShort + ".local:1181\r\n", 200},
        {"listed", "Host: ROBOT.example\r\n", 200},
        {"listed with its trailing dot", "Host: cam.lan.\r\n", 200},
        {"HTTP/1.0 without Host", "", 200, "HTTP/1.0"},
        {"missing", "", 400},
        {"empty", "Host: \r\n", 400},
        {"space inside", "Host: a b\r\n", 400},
        {"two", "Host: localhost\r\nHost: attacker.example\r\n", 400},
        {"port not a number", "Host: localhost:http\r\n", 400},
        {"IPv6 unbracketed", "Host: ::1\r\n", 400},
        {"IPv6 unclosed", "Host: [::1\r\n", 400},
        {"bracketed name", "Host: [localhost]\r\n", 400},
    };
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    for (const auto& c : grCases) {
        for (const char* pszTarget : kRoutes) {
            SCOPED_TRACE(std::string(c.pszName) + " " + pszTarget);
            Conn conn(nPort);
            ASSERT_TRUE(conn.bSend(std::string("GET ") + pszTarget + " " + c.pszVersion + "\r\n" +
                                   c.strHostLines + "\r\n"));
            auto r = optHead(conn);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->nStatus, c.nStatus);
            if (c.nStatus != 200) {
                EXPECT_TRUE(conn.bReadToEof());
                EXPECT_NE(conn.in().find(c.nStatus == 421 ? "TAVREL_STREAM_HOSTS" : "Host"),
                          std::string::npos)
                    << conn.in();
            }
        }
    }
    // "*" turns the check off.
    ::setenv("TAVREL_STREAM_HOSTS", "*", 1);
    auto sAny = source(160, 120);
    auto r = optAsk(tavrel::stream::nServerPort(sAny),
                    "GET /stats.json HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    ::unsetenv("TAVREL_STREAM_HOSTS");
}

// The network's own names for the robot: what the DHCP server hands out as search domains.
TEST(StreamHosts, MachineNamesIncludeTheResolversSearchDomains) {
    const std::string strResolvConf =
        "# written by the DHCP client\nnameserver 192.168.1.1\n"
        "search lan Example.ORG.\t.\n;search ignored.example\n  domain home\r\n";
    EXPECT_EQ(tavrel::stream::grMachineNames("Robot.lan", strResolvConf),
              (std::vector<std::string>{"robot.lan", "robot", "robot.local", "robot.example.org",
                                        "robot.home"}));
    EXPECT_EQ(tavrel::stream::grMachineNames("cam", ""),
              (std::vector<std::string>{"cam", "cam.local"}));
    EXPECT_TRUE(tavrel::stream::grMachineNames("not a name", strResolvConf).empty());
}

// ---- HEAD

TEST_F(Stream, HeadAnswersWithTheHeadersOfGetAndNoBody) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    for (const char* pszTarget :
         {"/", "/snapshot.jpg", "/stats.json", "/?action=snapshot", "/nope", "/?fps=x"}) {
        SCOPED_TRACE(pszTarget);
        auto rGet = optAsk(nPort, strRequest(pszTarget));
        ASSERT_TRUE(rGet);
        // On one connection: the HEAD's answer, then the next request's answer straight after,
        // so not a byte of body came between.
        Conn conn(nPort);
        ASSERT_TRUE(conn.bSend(strRequest(pszTarget, "", "HEAD") + strRequest("/nope")));
        auto rHead = optHead(conn);
        ASSERT_TRUE(rHead);
        EXPECT_EQ(rHead->nStatus, rGet->nStatus);
        for (const auto& [strField, strValue] : rGet->grHeaders) {
            // The figures change from one answer to the next, and with them their length.
            if (strField == "content-length" && std::string_view(pszTarget) == "/stats.json") {
                EXPECT_GT(std::stoul(rHead->strHeader(strField)), 0u);
                continue;
            }
            EXPECT_EQ(rHead->strHeader(strField), strValue) << strField;
        }
        EXPECT_EQ(rHead->grHeaders.size(), rGet->grHeaders.size());
        auto rNext = optReadResponse(conn);
        ASSERT_TRUE(rNext);
        EXPECT_EQ(rNext->nStatus, 404);
    }
    // A stream's HEAD: its head, and the connection closes without a part.
    StreamViewer viewer(nPort, "/stream.mjpg");
    ASSERT_TRUE(viewer.bOpen());
    Conn conn(nPort);
    ASSERT_TRUE(conn.bSend(strRequest("/stream.mjpg", "", "HEAD")));
    auto rHead = optHead(conn);
    ASSERT_TRUE(rHead);
    EXPECT_EQ(rHead->nStatus, 200);
    EXPECT_EQ(rHead->grHeaders, viewer.response().grHeaders);
    EXPECT_TRUE(conn.bReadToEof());
    EXPECT_TRUE(conn.in().empty()) << conn.in().substr(0, 100);
}

TEST_F(Stream, CurlHeadFindsEveryRouteAlive) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    for (const char* pszPath : {"/", "/snapshot.jpg", "/stats.json", "/stream.mjpg"}) {
        SCOPED_TRACE(pszPath);
        const std::string strCommand =
            "curl -sSI --max-time 20 http://127.0.0.1:" + std::to_string(nPort) + pszPath + " 2>&1";
        FILE* pPipe = ::popen(strCommand.c_str(), "r");
        ASSERT_NE(pPipe, nullptr);
        std::string strOut;
        char sz[512];
        while (std::fgets(sz, sizeof sz, pPipe) != nullptr) strOut += sz;
        EXPECT_EQ(::pclose(pPipe), 0) << strOut;
        EXPECT_EQ(strOut.rfind("HTTP/1.1 200", 0), 0u) << strOut;
    }
}

// ---- half-close, header size

TEST_F(Stream, ViewerThatHalfClosesGetsTheStream) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    Putter putter(s, fnMoving(160, 120), 5ms, Pace::kGap);
    StreamViewer viewer(nPort, "/stream.mjpg");
    ASSERT_EQ(::shutdown(viewer.conn().fd(), SHUT_WR), 0);
    ASSERT_TRUE(viewer.bOpen());
    EXPECT_EQ(viewer.response().nStatus, 200);
    std::uint64_t u64Last = 0;
    for (int i = 0; i < 60; ++i) {
        auto part = viewer.optNext();
        ASSERT_TRUE(part) << "after " << i << " parts";
        EXPECT_GT(part->u64Seq, u64Last);
        u64Last = part->u64Seq;
    }
    // A snapshot asked the same way comes whole.
    Conn conn(nPort);
    ASSERT_TRUE(conn.bSend(strRequest("/snapshot.jpg")));
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
    auto r = optReadResponse(conn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    EXPECT_TRUE(optDecode(r->strBody));
}

TEST_F(Stream, HeaderLimitIsOnTheWholeHeader) {
    auto s = source(64, 48);
    const int nPort = tavrel::stream::nServerPort(s);
    // A request of exactly nBytes of header, its target nTarget long.
    const auto strSized = [](std::size_t nBytes, std::size_t nTarget) {
        std::string strTarget = "/stats.json?pad=";
        strTarget += std::string(nTarget - strTarget.size(), 'p');
        const std::string strHead = "GET " + strTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
        const std::string strEnd = "\r\n\r\n";
        return strHead + std::string(nBytes - strHead.size() - strEnd.size(), 'x') + strEnd;
    };
    for (std::size_t nTarget : {20u, 4000u, 8000u}) {
        for (std::size_t nPiece : {std::size_t(1) << 20, std::size_t(1000)}) {
            for (const auto& [nBytes, nStatus] : {std::pair{8192u, 200}, std::pair{8193u, 431}}) {
                SCOPED_TRACE("target " + std::to_string(nTarget) + ", pieces of " +
                             std::to_string(nPiece) + ", " + std::to_string(nBytes) + " bytes");
                const std::string strReq = strSized(nBytes, nTarget);
                ASSERT_EQ(strReq.size(), nBytes);
                Conn conn(nPort);
                for (std::size_t n = 0; n < strReq.size(); n += nPiece) {
                    ASSERT_TRUE(conn.bSend(std::string_view(strReq).substr(n, nPiece)));
                    if (nPiece < strReq.size()) std::this_thread::sleep_for(2ms);
                }
                auto r = optHead(conn);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->nStatus, nStatus);
            }
        }
    }
}

}  // namespace
