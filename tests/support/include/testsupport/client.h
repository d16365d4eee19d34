// Loopback HTTP clients for the stream server's tests: a blocking socket with poll() deadlines
// (so a broken server fails a test instead of hanging it), Beast's parser for the responses,
// and libjpeg-turbo to decode what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/unique_fd.h"

namespace streamtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTimeout = 20s;  // only against hangs; nothing is timed

// Each read appends to m_strIn and takes nothing away; the callers parse the bytes there and erase
// what they have used. Bytes that arrive early, such as the start of the next part, therefore wait
// for the next call. A constructor that fails throws nothing but leaves no descriptor, so
// bConnected() has to be asked first.
class Conn {
public:
    enum class Read { kData, kEof, kTimeout, kError };

    // nRcvBuf > 0 shrinks the receive buffer before connecting: a viewer that reads slowly then
    // holds back the server quickly. pszHost: the server's address (IPv4 or IPv6 literal);
    // pszFrom: the client's own address, as another loopback address (127.0.0.2) lets a test
    // be a second client.
    explicit Conn(int nPort, int nRcvBuf = 0, const char* pszHost = "127.0.0.1",
                  const char* pszFrom = nullptr) {
        sockaddr_storage to{};
        sockaddr_storage from{};
        const socklen_t nTo = nAddress(pszHost, nPort, to);
        // Without pszFrom the length is a dummy 1, so that 0 in the next test means only an
        // address that did not parse. Port 0 leaves the choice of the client's port to the kernel.
        const socklen_t nFrom = pszFrom != nullptr ? nAddress(pszFrom, 0, from) : 1;
        if (nTo == 0 || nFrom == 0) return;
        m_fd.vReset(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!m_fd) return;
        if (nRcvBuf > 0) ::setsockopt(m_fd.nGet(), SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf);
        // bind() has to come before connect(), which would otherwise pick the source address
        // itself. If either fails the socket is closed, and bConnected() reports false.
        if ((pszFrom != nullptr &&
             ::bind(m_fd.nGet(), reinterpret_cast<sockaddr*>(&from), nFrom) != 0) ||
            ::connect(m_fd.nGet(), reinterpret_cast<sockaddr*>(&to), nTo) != 0)
            m_fd.vReset();
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool bConnected() const { return m_fd.bValid(); }
    int fd() const { return m_fd.nGet(); }
    std::string& in() { return m_strIn; }

    void vClose() { m_fd.vReset(); }
    // Close with a reset instead of a FIN, as a crashing viewer would.
    void vAbort() {
        if (!m_fd) return;
        // Linger switched on with a time of zero makes close() drop unsent data and send the
        // reset.
        linger l{1, 0};
        ::setsockopt(m_fd.nGet(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        vClose();
    }

    // MSG_NOSIGNAL: the server may have closed on us, and the test must not die of it.
    bool bSend(std::string_view s) {
        // send() may take only part of the text, so what it took is cut off the front and the rest
        // goes into another call.
        while (!s.empty()) {
            const ssize_t n = ::send(m_fd.nGet(), s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Does one poll() and at most one recv(), so kData means at least one new byte, not a whole
    // message. The loops below check that time is left before they call it, because poll() takes a
    // negative timeout as no limit.
    Read eReadSome(Clock::duration timeout = kTimeout, std::size_t nMax = 1 << 16) {
        pollfd p{m_fd.nGet(), POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        const int r = ::poll(&p, 1, ms);
        // A hang-up or a socket error also makes poll() return more than zero; the recv() below
        // then tells the end of the stream from a failure.
        if (r == 0) return Read::kTimeout;
        if (r < 0) return Read::kError;
        const std::size_t nOld = m_strIn.size();
        // recv() writes straight into the string, which is grown by nMax first and then cut back
        // to what came. With 100 bytes held and 40 received it goes to 65636 and back to 140; at
        // the end of the stream or on an error it returns to 100.
        m_strIn.resize(nOld + nMax);
        const ssize_t n = ::recv(m_fd.nGet(), m_strIn.data() + nOld, nMax, 0);
        m_strIn.resize(nOld + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) return Read::kEof;
        return n < 0 ? Read::kError : Read::kData;
    }

    // Reads until the buffer holds `delim` (returns its end offset) or the peer stops.
    std::optional<std::size_t> optReadUntil(std::string_view delim,
                                            Clock::duration timeout = kTimeout) {
        // The deadline is fixed once, so a peer that sends a byte now and then cannot stretch the
        // wait.
        const auto tpEnd = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before any read, since the delimiter may already be there,
            // and from its start, so one split between two reads is found too. Nothing is erased:
            // for "ab\r\n\r\ncd" and a blank-line delimiter the result is 2 + 4 = 6.
            if (auto n = m_strIn.find(delim); n != std::string::npos) return n + delim.size();
            const auto left = tpEnd - Clock::now();
            if (left <= 0s || eReadSome(left) != Read::kData) return std::nullopt;
        }
    }

    // Bytes already buffered count towards nBytes, and the buffer may end up holding more than was
    // asked for.
    bool bReadAtLeast(std::size_t nBytes, Clock::duration timeout = kTimeout) {
        const auto tpEnd = Clock::now() + timeout;
        while (m_strIn.size() < nBytes) {
            const auto left = tpEnd - Clock::now();
            if (left <= 0s || eReadSome(left) != Read::kData) return false;
        }
        return true;
    }

    // Reads until the server closes; false if it does not within the timeout.
    bool bReadToEof(Clock::duration timeout = kTimeout) {
        const auto tpEnd = Clock::now() + timeout;
        for (;;) {
            const auto left = tpEnd - Clock::now();
            if (left <= 0s) return false;
            const Read r = eReadSome(left);
            // A reset connection is as closed as one that ended in order, so an error counts as
            // success here. What was read before it stays in in().
            if (r == Read::kEof || r == Read::kError) return true;
            if (r == Read::kTimeout) return false;
        }
    }

private:
    // The socket address of a numeric IPv4 or IPv6 address; its length, 0 if it is neither.
    static socklen_t nAddress(const char* psz, int nPort, sockaddr_storage& ss) {
        // Both pointers view the same zeroed storage. The family written on success says which
        // layout holds, and the constructor passes it to socket() through ss_family.
        auto* p4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* p6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET, psz, &p4->sin_addr) == 1) {
            p4->sin_family = AF_INET;
            p4->sin_port = htons(static_cast<std::uint16_t>(nPort));
            return sizeof(sockaddr_in);
        }
        if (::inet_pton(AF_INET6, psz, &p6->sin6_addr) == 1) {
            p6->sin6_family = AF_INET6;
            p6->sin6_port = htons(static_cast<std::uint16_t>(nPort));
            return sizeof(sockaddr_in6);
        }
        return 0;
    }

    tavrel::test::UniqueFd m_fd;
    // Received bytes that no caller has consumed yet.
    std::string m_strIn;
};

// A copy that outlives the parser it came from. strBody is filled by optReadResponse() only; a
// StreamViewer's response has none.
struct Response {
    int nStatus = 0;
    std::map<std::string, std::string> grHeaders;  // names in lower case
    std::string strBody;
    bool bKeepAlive = false;

    // The name must be given in lower case, as the keys are stored. A missing field and an empty
    // one both give "".
    std::string strHeader(const std::string& name) const {
        auto it = grHeaders.find(name);
        return it == grHeaders.end() ? std::string() : it->second;
    }
};

inline std::string strLower(std::string_view s) {
    std::string r(s);
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Works for a parser of any body type because it leaves the body alone; the header must be
// complete. When a field is repeated, the last value replaces the earlier ones.
template <class Parser>
Response responseOf(Parser& p) {
    Response r;
    const auto& m = p.get();
    r.nStatus = static_cast<int>(m.result_int());
    for (const auto& f : m) {
        r.grHeaders[strLower(std::string_view(f.name_string().data(), f.name_string().size()))] =
            std::string(f.value().data(), f.value().size());
    }
    r.bKeepAlive = m.keep_alive();
    return r;
}

// Reads one whole response from the connection, leaving what follows it in conn.in().
inline std::optional<Response> optReadResponse(Conn& conn, Clock::duration timeout = kTimeout) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> p;
    // The limit is 64 MiB (67108864 bytes); a longer body makes put() fail. Eager parsing lets one
    // put() go on from the header into the body instead of stopping between them.
    p.body_limit(64 << 20);
    p.eager(true);
    const auto tpEnd = Clock::now() + timeout;
    for (;;) {
        boost::beast::error_code ec;
        // Bytes left over from an earlier response are parsed before the socket is touched, as the
        // whole answer may already be here.
        if (!conn.in().empty()) {
            const std::size_t n = p.put(boost::asio::buffer(conn.in()), ec);
            // Only what the parser consumed is erased. On need_more the unparsed tail stays, and
            // the next put() sees it joined to the new bytes.
            conn.in().erase(0, n);
            if (ec && ec != http::error::need_more) return std::nullopt;
            if (p.is_done()) break;
        }
        const auto left = tpEnd - Clock::now();
        if (left <= 0s) return std::nullopt;
        const Conn::Read rd = conn.eReadSome(left);
        // A response with neither a length nor chunks ends when the server closes, and put_eof()
        // completes it. If the close cuts a message short, put_eof() sets an error instead.
        if (rd == Conn::Read::kEof) {
            p.put_eof(ec);
            if (ec || !p.is_done()) return std::nullopt;
            break;
        }
        if (rd != Conn::Read::kData) return std::nullopt;
    }
    Response r = responseOf(p);
    r.strBody = p.get().body();
    return r;
}

// Makes one request on a connection of its own. extraHeaders is pasted in as it is, so each line
// in it must end in "\r\n". A failed connection, a failed send, a timeout and a malformed response
// all give nullopt.
inline std::optional<Response> optGet(int nPort, const std::string& target,
                                      const std::string& extraHeaders = "",
                                      const char* pszHost = "127.0.0.1",
                                      const char* pszFrom = nullptr) {
    Conn c(nPort, 0, pszHost, pszFrom);
    if (!c.bConnected()) return std::nullopt;
    if (!c.bSend("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                 "Connection: close\r\n\r\n")) {
        return std::nullopt;
    }
    return optReadResponse(c);
}

struct Part {
    std::map<std::string, std::string> grHeaders;  // names in lower case
    std::string strJpeg;
    std::uint64_t u64Seq = 0;
};

// A viewer of /stream.mjpg: the response header, then one part after another.
class StreamViewer {
public:
    StreamViewer(int nPort, const std::string& target, int nRcvBuf = 0,
                 const char* pszHost = "127.0.0.1", const char* pszFrom = nullptr)
        : m_conn(nPort, nRcvBuf, pszHost, pszFrom) {
        // Only sends the request. bOpen() must succeed before optNext() is called, because it
        // removes the response header from the buffer and stores the boundary.
        if (m_conn.bConnected()) {
            m_conn.bSend("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
    }

    Conn& conn() { return m_conn; }

    // Reads the response header; the status and the fields are in response().
    bool bOpen(Clock::duration timeout = kTimeout) {
        namespace http = boost::beast::http;
        auto nEnd = m_conn.optReadUntil("\r\n\r\n", timeout);
        if (!nEnd) return false;
        // The parser gets the header bytes alone and an empty body type, since the stream's body
        // has no end to wait for.
        http::response_parser<http::empty_body> p;
        boost::beast::error_code ec;
        p.put(boost::asio::buffer(m_conn.in().data(), *nEnd), ec);
        if (ec || !p.is_header_done()) return false;
        m_response = responseOf(p);
        m_conn.in().erase(0, *nEnd);
        const std::string type = m_response.strHeader("content-type");
        const auto nB = type.find("boundary=");
        // "boundary=" is 9 characters long, and all that follows it is taken: "boundary=abc" gives
        // "--abc", the line that opens each part.
        if (nB != std::string::npos) m_strBoundary = "--" + type.substr(nB + 9);
        return true;
    }
    const Response& response() const { return m_response; }

    // A part is erased from the buffer only once it is complete and well formed, so after a
    // timeout the next call starts again at the same boundary. The timeout applies to the header
    // and to the body separately.
    std::optional<Part> optNext(Clock::duration timeout = kTimeout) {
        auto nEnd = m_conn.optReadUntil("\r\n\r\n", timeout);
        if (!nEnd) return std::nullopt;
        Part part;
        // A view into the receive buffer without the closing blank line's 4 bytes. It must not be
        // used after the next read, which may move the buffer, so the fields are copied into the
        // part.
        std::string_view head(m_conn.in().data(), *nEnd - 4);
        bool bFirst = true;
        while (!head.empty()) {
            const std::size_t n = head.find("\r\n");
            const std::string_view line = head.substr(0, n);
            // The last line has no "\r\n" left after it: find() gives npos, substr() takes the
            // rest and the empty head ends the loop.
            head = n == std::string_view::npos ? std::string_view() : head.substr(n + 2);
            if (bFirst) {
                bFirst = false;
                if (line != m_strBoundary) return std::nullopt;
                continue;
            }
            const std::size_t nColon = line.find(':');
            if (nColon == std::string_view::npos) return std::nullopt;
            std::string_view value = line.substr(nColon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            part.grHeaders[strLower(line.substr(0, nColon))] = std::string(value);
        }
        const std::size_t nLen = std::stoul(part.grHeaders["content-length"]);
        // With a header of 80 bytes and a 1000-byte image, 1082 bytes must be there: the last 2
        // are the line break after the image, checked below to catch a wrong length.
        if (!m_conn.bReadAtLeast(*nEnd + nLen + 2, timeout)) return std::nullopt;
        part.strJpeg = m_conn.in().substr(*nEnd, nLen);
        if (m_conn.in().compare(*nEnd + nLen, 2, "\r\n") != 0) return std::nullopt;
        m_conn.in().erase(0, *nEnd + nLen + 2);
        part.u64Seq = std::stoull(part.grHeaders["x-frame-sequence"]);
        return part;
    }

private:
    Conn m_conn;
    Response m_response;
    std::string m_strBoundary;
};

struct Decoded {
    int nWidth = 0;
    int nHeight = 0;
    int nSubsamp = -1;
    int nColorspace = -1;
    std::vector<std::uint8_t> grPixels;  // decoded as grey
    std::vector<std::uint8_t> grBgr;     // decoded as BGR
};

// Reads the header for the size, then decodes twice, to grey and to BGR. A 640x480 image needs
// 307200 and 921600 bytes. The pitch of 0 means rows without padding, which these sizes rely on.
// The handle is destroyed before either result is returned.
inline std::optional<Decoded> optDecode(std::string_view jpeg) {
    tjhandle h = tjInitDecompress();
    if (h == nullptr) return std::nullopt;
    Decoded d;
    auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
    bool bOk = tjDecompressHeader3(h, p, jpeg.size(), &d.nWidth, &d.nHeight, &d.nSubsamp,
                                   &d.nColorspace) == 0;
    if (bOk) {
        d.grPixels.resize(static_cast<std::size_t>(d.nWidth) * d.nHeight);
        d.grBgr.resize(d.grPixels.size() * 3);
        bOk = tjDecompress2(h, p, jpeg.size(), d.grPixels.data(), d.nWidth, 0, d.nHeight, TJPF_GRAY,
                            0) == 0 &&
              tjDecompress2(h, p, jpeg.size(), d.grBgr.data(), d.nWidth, 0, d.nHeight, TJPF_BGR,
                            0) == 0;
    }
    tjDestroy(h);
    if (!bOk) return std::nullopt;
    return d;
}

}  // namespace streamtest
