// HTTPS: a certificate made for the test, curl as the client, and a server that never falls back
// to plain HTTP.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stream_fixture.h"

namespace {

using namespace streamtest;
namespace fs = std::filesystem;

// A private directory with a self-signed certificate for localhost and 127.0.0.1.
class TestCertificate {
public:
    TestCertificate() {
        char szDir[] = "/tmp/stream-tls-XXXXXX";
        if (::mkdtemp(szDir) == nullptr) return;
        m_dir = szDir;
        const std::string strCmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-nodes -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
            strKey() + " -out " + strCert() + " >/dev/null 2>&1";
        m_bMade = std::system(strCmd.c_str()) == 0;
        if (m_bMade) ::chmod(strKey().c_str(), 0600);
    }
    ~TestCertificate() {
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }
    bool bMade() const { return m_bMade; }
    std::string strCert() const { return (m_dir / "cert.pem").string(); }
    std::string strKey() const { return (m_dir / "key.pem").string(); }
    fs::path dir() const { return m_dir; }

private:
    fs::path m_dir;
    bool m_bMade = false;
};

bool bHave(const char* pszTool) {
    return std::system((std::string("command -v ") + pszTool + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard error of this process, while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        m_pFile = std::tmpfile();
        m_nSaved = ::dup(2);
        if (m_pFile != nullptr) ::dup2(::fileno(m_pFile), 2);
    }
    ~StderrCapture() { vRestore(); }
    std::string strText() {
        vRestore();
        std::string s;
        if (m_pFile == nullptr) return s;
        std::rewind(m_pFile);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_pFile)) > 0) s.append(buf, n);
        std::fclose(m_pFile);
        m_pFile = nullptr;
        return s;
    }

private:
    void vRestore() {
        if (m_nSaved < 0) return;
        std::fflush(stderr);
        ::dup2(m_nSaved, 2);
        ::close(m_nSaved);
        m_nSaved = -1;
    }
    FILE* m_pFile = nullptr;
    int m_nSaved = -1;
};

// A TLS client over a Conn, with OpenSSL directly; trusts the test's certificate only.
class TlsClient {
public:
    // nVersion: the only protocol version offered (0: any the library has).
    TlsClient(int nPort, const std::string& strCaFile, int nVersion = 0) : m_conn(nPort) {
        m_pCtx = SSL_CTX_new(TLS_client_method());
        if (m_pCtx == nullptr || !m_conn.bConnected()) return;
        if (nVersion != 0) {
            // Level 0 lets this client offer old versions: refusing them is the server's job.
            SSL_CTX_set_security_level(m_pCtx, 0);
            SSL_CTX_set_min_proto_version(m_pCtx, nVersion);
            SSL_CTX_set_max_proto_version(m_pCtx, nVersion);
        }
        SSL_CTX_set_verify(m_pCtx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(m_pCtx, strCaFile.c_str(), nullptr) != 1) return;
        m_pSsl = SSL_new(m_pCtx);
        SSL_set_fd(m_pSsl, m_conn.fd());
        SSL_set1_host(m_pSsl, "localhost");
        m_bUp = SSL_connect(m_pSsl) == 1;
    }
    ~TlsClient() {
        if (m_pSsl != nullptr) SSL_free(m_pSsl);
        if (m_pCtx != nullptr) SSL_CTX_free(m_pCtx);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool bUp() const { return m_bUp; }
    // Asks for a new handshake on the open connection; true if the server went along.
    bool bRenegotiate() {
        ERR_clear_error();
        return SSL_renegotiate(m_pSsl) == 1 && SSL_do_handshake(m_pSsl) == 1;
    }
    bool bSend(std::string_view s) {
        return !s.empty() && SSL_write(m_pSsl, s.data(), static_cast<int>(s.size())) > 0;
    }
    // Reads until the server closes or timeout passes without a byte; what came.
    std::string strReadAll(Clock::duration timeout = kTimeout) {
        std::string s;
        char buf[16384];
        for (;;) {
            if (SSL_pending(m_pSsl) == 0) {
                pollfd p{m_conn.fd(), POLLIN, 0};
                const int ms = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
                if (::poll(&p, 1, ms) <= 0) return s;
            }
            const int n = SSL_read(m_pSsl, buf, sizeof buf);
            if (n <= 0) return s;
            s.append(buf, static_cast<std::size_t>(n));
        }
    }
    // One whole response to a request with Connection: close.
    std::optional<Response> optGet(const std::string& target) {
        if (!bSend("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
            return std::nullopt;
        m_conn.in() = strReadAll();
        return optReadResponse(m_conn, 1s);
    }

private:
    Conn m_conn;
    SSL_CTX* m_pCtx = nullptr;
    SSL* m_pSsl = nullptr;
    bool m_bUp = false;
};

class Tls : public Stream {
protected:
    void SetUp() override {
        Stream::SetUp();
        if (!bHave("openssl")) GTEST_SKIP() << "no openssl command to make a certificate";
        ASSERT_TRUE(m_cert.bMade());
        ::setenv("TAVREL_STREAM_TLS_CERT", m_cert.strCert().c_str(), 1);
        ::setenv("TAVREL_STREAM_TLS_KEY", m_cert.strKey().c_str(), 1);
    }
    TestCertificate m_cert;
};

// Runs a command and reads its standard output until `until` says it has enough (or it ends).
template <class Until>
std::string strRead(const std::string& strCmd, Until until) {
    std::string s;
    FILE* p = ::popen(strCmd.c_str(), "r");
    if (p == nullptr) return s;
    char buf[4096];
    std::size_t n;
    while (!until(s) && (n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    ::pclose(p);  // curl ends on the closed pipe
    return s;
}

TEST_F(Tls, CurlReadsTheSnapshotAndTheStream) {
    if (!bHave("curl")) GTEST_SKIP() << "no curl";
    StderrCapture err;
    auto s = source(160, 120);
    const std::string strErr = err.strText();
    const int nPort = tavrel::stream::nServerPort(s);
    EXPECT_NE(strErr.find("on https://"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("warning"), std::string::npos) << strErr;
    Putter putter(s, fnMoving(160, 120), 16ms, Pace::kGap);
    const std::string strCurl = "curl -sS --max-time 20 --cacert " + m_cert.strCert() +
                                " https://localhost:" + std::to_string(nPort);

    const std::string strSnapshot =
        strRead(strCurl + "/snapshot.jpg", [](const std::string&) { return false; });
    const auto d = optDecode(strSnapshot);
    ASSERT_TRUE(d) << strSnapshot.size() << " bytes";
    EXPECT_EQ(d->nWidth, 160);

    // Three parts of the stream: curl prints only the body, so count the boundaries.
    const std::string strStream =
        strRead(strCurl + "/stream.mjpg 2>/dev/null", [](const std::string& got) {
            std::size_t n = 0;
            for (auto i = got.find("--tavrelframe"); i != std::string::npos;
                 i = got.find("--tavrelframe", i + 1))
                ++n;
            return n >= 4;
        });
    putter.nStop();
    const auto nFirst = strStream.find("\r\n\r\n");
    ASSERT_NE(nFirst, std::string::npos) << strStream.substr(0, 200);
    const auto nLength = strStream.find("Content-Length: ");
    ASSERT_NE(nLength, std::string::npos);
    const std::size_t nJpeg = std::stoul(strStream.substr(nLength + 16));
    EXPECT_TRUE(optDecode(strStream.substr(nFirst + 4, nJpeg)));

    // Curl that does not trust the certificate gets nothing.
    EXPECT_NE(std::system(("curl -sS --max-time 20 -o /dev/null https://localhost:" +
                           std::to_string(nPort) + "/snapshot.jpg 2>/dev/null")
                              .c_str()),
              0);
}

TEST_F(Tls, PlainHttpOnTheTlsPortIsToldSoAndOldProtocolsAreRefused) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    auto r = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 400);
    EXPECT_NE(r->strBody.find("HTTPS"), std::string::npos);
    EXPECT_EQ(r->strHeader("content-type"), "text/plain");

    TlsClient ok(nPort, m_cert.strCert());
    ASSERT_TRUE(ok.bUp());
    auto rOk = ok.optGet("/snapshot.jpg");
    ASSERT_TRUE(rOk);
    EXPECT_EQ(rOk->nStatus, 200);
    EXPECT_TRUE(optDecode(rOk->strBody));

    // TLS 1.2 and 1.3 are served, TLS 1.1 is not; nor is a renegotiation.
    EXPECT_FALSE(TlsClient(nPort, m_cert.strCert(), TLS1_1_VERSION).bUp());
    EXPECT_TRUE(TlsClient(nPort, m_cert.strCert(), TLS1_3_VERSION).bUp());
    TlsClient v12(nPort, m_cert.strCert(), TLS1_2_VERSION);
    ASSERT_TRUE(v12.bUp());
    EXPECT_FALSE(v12.bRenegotiate());
}

struct BadTlsCase {
    const char* pszName;
    const char* pszCert;  // "": unset; "good": the test's; else a file holding this text
    const char* pszKey;
    const char* pszLine;  // what the line says
};

TEST_F(Tls, UnusableCertificateOrKeyLeavesTheSourceUnserved) {
    TestCertificate other;
    ASSERT_TRUE(other.bMade());
    const std::vector<BadTlsCase> grCases = {
        {"key missing", "good", "/nonexistent/key.pem",
         "TAVREL_STREAM_TLS_KEY=\"/nonexistent/key.pem\": not found"},
        {"key not PEM", "good", "garbage", "not a PEM private key"},
        {"key of another certificate", "good", "other", "not the key of the certificate"},
        {"key a directory", "good", "/tmp", "not a regular file"},
        {"certificate not PEM", "garbage", "good", "TAVREL_STREAM_TLS_CERT"},
        {"certificate alone", "good", "", "set without TAVREL_STREAM_TLS_KEY"},
        {"key alone", "", "good", "set without TAVREL_STREAM_TLS_CERT"},
    };
    const auto strGarbage = (m_cert.dir() / "garbage.pem").string();
    {
        std::ofstream out(strGarbage);
        out << "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    }
    const auto strPath = [&](const char* psz, bool bKey) -> std::string {
        const std::string s = psz;
        if (s == "good") return bKey ? m_cert.strKey() : m_cert.strCert();
        if (s == "other") return other.strKey();
        if (s == "garbage") return strGarbage;
        return s;
    };
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        for (const auto& [pszVar, pszValue, bKey] :
             {std::tuple{"TAVREL_STREAM_TLS_CERT", c.pszCert, false},
              std::tuple{"TAVREL_STREAM_TLS_KEY", c.pszKey, true}}) {
            if (*pszValue == '\0') {
                ::unsetenv(pszVar);
            } else {
                ::setenv(pszVar, strPath(pszValue, bKey).c_str(), 1);
            }
        }
        StderrCapture err;
        cs::CvSource s = frc::CameraServer::PutVideo("Vision", 160, 120);
        const std::string strErr = err.strText();
        EXPECT_EQ(tavrel::stream::nServerPort(s), -1);
        EXPECT_NE(strErr.find("stream: not serving \"Vision\": "), std::string::npos) << strErr;
        EXPECT_NE(strErr.find(c.pszLine), std::string::npos) << strErr;
        EXPECT_EQ(strErr.find("serving \"Vision\" (160x120) on http"), std::string::npos) << strErr;
        EXPECT_EQ(strErr.find("not a key"), std::string::npos) << "never the file's contents";
    }
}

TEST_F(Tls, KeyReadableByOthersIsWarnedAboutAndCredentialsInClearAreTold) {
    ::chmod(m_cert.strKey().c_str(), 0644);
    {
        StderrCapture err;
        auto s = source(160, 120);
        const std::string strErr = err.strText();
        EXPECT_NE(strErr.find("warning: TAVREL_STREAM_TLS_KEY=\"" + m_cert.strKey() +
                              "\" may be read by others"),
                  std::string::npos)
            << strErr;
        EXPECT_GT(tavrel::stream::nServerPort(s), 0);
    }
    // Credentials without TLS: the start-up line and the page say they travel in clear.
    ::unsetenv("TAVREL_STREAM_TLS_CERT");
    ::unsetenv("TAVREL_STREAM_TLS_KEY");
    for (bool bCredentials : {false, true}) {
        SCOPED_TRACE(bCredentials);
        if (bCredentials) ::setenv("TAVREL_STREAM_CREDENTIALS", "viewer:s3cret", 1);
        StderrCapture err;
        auto s = source(160, 120);
        const std::string strErr = err.strText();
        EXPECT_EQ(strErr.find("travel in clear") != std::string::npos, bCredentials) << strErr;
        // "viewer:s3cret"
        auto r = optGet(tavrel::stream::nServerPort(s), "/",
                        bCredentials ? "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n" : "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->nStatus, 200);
        EXPECT_EQ(r->strBody.find("travel in clear") != std::string::npos, bCredentials);
    }
}

// Every input of the request path's fuzz corpus, sent over TLS: the server answers or closes
// each, and still serves afterwards.
TEST_F(Tls, FuzzCorpusOverTls) {
    // One client sends every input: its share of the server is not what this is about.
    ::setenv("TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS", "256", 1);
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    std::size_t nInputs = 0;
    for (const auto& e : fs::directory_iterator(TAVREL_FUZZ_CORPUS)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string strInput = ss.str();
        if (strInput.size() < 2) continue;
        SCOPED_TRACE(e.path().filename().string());
        TlsClient c(nPort, m_cert.strCert());
        ASSERT_TRUE(c.bUp());
        // The first byte picks the fuzz target's settings; the rest is what a client sends.
        c.bSend(std::string_view(strInput).substr(1));
        const std::string strGot = c.strReadAll(100ms);
        EXPECT_TRUE(strGot.empty() || strGot.rfind("HTTP/1.1 ", 0) == 0) << strGot.substr(0, 80);
        ++nInputs;
    }
    EXPECT_GT(nInputs, 10u);
    TlsClient after(nPort, m_cert.strCert());
    ASSERT_TRUE(after.bUp());
    auto r = after.optGet("/snapshot.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
}

}  // namespace
