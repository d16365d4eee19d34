/*
 * Turns environment variables into a source's Settings. A single table pairs each variable with a
 * parser that writes the accepted value into the Settings; settingsFromEnvironment walks it in
 * order, reports refused values on stderr and then adds the machine's own host names. Credentials
 * differ from the rest: a value that cannot be used is recorded as a fault in the Settings instead
 * of being ignored, so that requests are refused later. The host name functions put configured
 * names and machine names into the same normal form, so that they can be compared as plain
 * strings.
 */
#include "settings.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace tavrel::stream {

namespace {

// The whole text must be one decimal number: from_chars skips no blanks and takes no '+', and the
// check on p refuses leftovers, so "80x" fails because parsing stops at the x. Empty text and
// values too large for a long fail through ec.
std::optional<long> optNumber(std::string_view s, long nMin, long nMax) {
    long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n < nMin || n > nMax) return std::nullopt;
    return n;
}

// Blanks around an item are trimmed and empty items are dropped: "a, ,b," gives "a" and "b".
// Blanks inside an item stay.
std::vector<std::string> grSplitList(std::string_view s) {
    std::vector<std::string> gr;
    while (!s.empty()) {
        const std::size_t n = s.find(',');
        std::string_view item = s.substr(0, n);
        s = n == std::string_view::npos ? std::string_view() : s.substr(n + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) gr.emplace_back(item);
    }
    return gr;
}

constexpr const char* kCredentialsVariable = "TAVREL_STREAM_CREDENTIALS";
constexpr const char* kCredentialsFileVariable = "TAVREL_STREAM_CREDENTIALS_FILE";
constexpr std::size_t kMaxCredentialsLine = 4096;

// Why a user:password line cannot be used, without a word of what it holds; empty if it can.
std::string strCredentialsMalformed(std::string_view s) {
    if (s.empty()) return "malformed: the first line is blank, expected user:password";
    // The first colon is the separator, so a password may contain colons but a user name cannot:
    // "me:a:b" is user "me" with password "a:b".
    const std::size_t nColon = s.find(':');
    if (nColon == std::string_view::npos) return "malformed: no colon, expected user:password";
    if (nColon == 0) return "malformed: no user before the colon";
    if (nColon + 1 == s.size()) return "malformed: no password after the colon";
    for (const char c : s) {
        // Without the cast, where char is signed, the bytes of a non-ASCII password would be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "malformed: a control character";
        }
    }
    return {};
}

// The descriptor of the credentials file while it is read.
class OpenFile {
public:
    explicit OpenFile(const std::string& strPath)
        // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
        : m_nFd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
    ~OpenFile() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    // A copy would close the same descriptor twice, and by then the number could belong to another
    // file.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int nFd() const { return m_nFd; }

private:
    const int m_nFd;
};

// Exactly one of strLine and strFault is filled when credentialsFile returns. uMode stays 0 until
// fstat has succeeded, so it means something only when the file could be opened.
struct CredentialsFile {
    std::string strLine;   // the first line, when usable
    std::string strFault;  // why it is not
    mode_t uMode = 0;
};

// The first line of the credentials file, or why it cannot be used: not found, permission
// denied, a directory, empty, malformed.
CredentialsFile credentialsFile(const std::string& strPath) {
    CredentialsFile f;
    const OpenFile file(strPath);
    if (file.nFd() < 0) {
        // errno is read at once, before another library call can change it. ENOTDIR, where a part
        // of the path is not a directory, is told as "not found" too.
        const int nErr = errno;
        f.strFault = nErr == ENOENT || nErr == ENOTDIR ? "not found"
                     : nErr == EACCES || nErr == EPERM ? "permission denied"
                                                       : std::strerror(nErr);
        return f;
    }
    struct stat st {};
    // The open descriptor is asked, not the path, so the type and mode belong to the very file
    // that is read below, even if the path is replaced meanwhile. A directory opens read-only
    // without error, hence the explicit test for one.
    if (::fstat(file.nFd(), &st) != 0) {
        f.strFault = std::strerror(errno);
        return f;
    }
    f.uMode = st.st_mode;
    if (S_ISDIR(st.st_mode)) {
        f.strFault = "a directory, not a file";
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.strFault = "not a regular file";
        return f;
    }
    // One byte more than the limit tells a line that just fits from one that is too long: 4096
    // bytes without a newline are accepted, while a 4097th byte that is no newline fills the
    // buffer and is refused below.
    std::string s(kMaxCredentialsLine + 1, '\0');
    std::size_t nRead = 0;
    while (nRead < s.size()) {
        const ssize_t n = ::read(file.nFd(), s.data() + nRead, s.size() - nRead);
        // A signal arrived before anything was read; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.strFault = std::strerror(errno);
            return f;
        }
        if (n == 0) break;
        nRead += static_cast<std::size_t>(n);
        // The unread rest of the buffer holds zero bytes, so a newline is found only among the
        // bytes read; npos is never below nRead. Reading stops once the first line is complete,
        // whatever the size of the file.
        if (s.find('\n') < nRead) break;
    }
    s.resize(nRead);
    if (s.empty()) {
        f.strFault = "empty";
        return f;
    }
    const std::size_t nEnd = s.find('\n');
    if (nEnd == std::string::npos && s.size() > kMaxCredentialsLine) {
        f.strFault = "malformed: the first line is longer than 4096 bytes";
        return f;
    }
    // Without a newline nEnd is npos and min keeps the whole text, so a file that lacks the final
    // newline works. A '\r' left by a CRLF line end goes next, as it would otherwise be refused as
    // a control character.
    s.resize(std::min(nEnd, s.size()));
    if (!s.empty() && s.back() == '\r') s.pop_back();
    f.strFault = strCredentialsMalformed(s);
    if (f.strFault.empty()) f.strLine = std::move(s);
    return f;
}

// Credentials that were asked for and cannot be used refuse every request: serving without
// them would hand the camera to anyone because of a typo or a file's mode.
void vCredentialsFault(const char* pszVariable, const std::string* pPath, const std::string& strWhy,
                       Settings& st) {
    // pPath is given only when the setting is a file's path, which may be printed. For credentials
    // held in the variable itself it is null, and the message names the variable alone.
    const std::string strSetting =
        pPath != nullptr ? std::string(pszVariable) + "=\"" + *pPath + "\"" : pszVariable;
    std::fprintf(stderr,
                 "stream: cannot use %s (%s): every request is refused (503) rather than served "
                 "without credentials\n",
                 strSetting.c_str(), strWhy.c_str());
    // The first fault is the one kept; a later one is only printed. Nothing here clears it, so
    // valid credentials from the other variable do not lift the refusal.
    if (st.strCredentialsFault.empty()) {
        st.strCredentialsFault = std::string(pszVariable) + ": " + strWhy;
    }
}

// Returns true even for a malformed value: false would make settingsFromEnvironment report it as
// ignored, while in fact it leads to refused requests.
bool bCredentialsFromVariable(std::string_view s, Settings& st) {
    const std::string strWhy = strCredentialsMalformed(s);
    if (!strWhy.empty()) {
        vCredentialsFault(kCredentialsVariable, nullptr, strWhy, st);  // never echoed
    } else {
        st.strCredentials = std::string(s);
    }
    return true;
}

bool bCredentialsFromFile(std::string_view s, Settings& st) {
    const std::string strPath(s);
    CredentialsFile f = credentialsFile(strPath);
    if (!f.strFault.empty()) {
        vCredentialsFault(kCredentialsFileVariable, &strPath, f.strFault, st);
        return true;
    }
    // Any permission bit for group or others brings the warning: 0640 & 077 is 040, 0600 & 077 is
    // 0. It is only a warning, and the credentials are used all the same.
    if ((f.uMode & 077) != 0) {
        std::fprintf(stderr,
                     "stream: warning: %s=\"%s\" is open to users other than its owner (mode "
                     "%04o): chmod 600 it\n",
                     kCredentialsFileVariable, strPath.c_str(),
                     static_cast<unsigned>(f.uMode & 07777));
    }
    // The file's row comes after the variable's in the table, so when both are set and usable the
    // file's credentials replace the variable's.
    st.strCredentials = std::move(f.strLine);
    return true;
}

// Names requests may be addressed to besides the machine's own (a DNS name of the robot, a
// proxy's); "*" accepts any.
bool bHostsFromVariable(std::string_view s, Settings& st) {
    // Names are collected aside first, so one bad name refuses the whole list and leaves
    // st.grHosts as it was. "*" needs its own test because bHostNameSyntax does not accept that
    // character.
    std::vector<std::string> gr;
    for (const std::string& strItem : grSplitList(s)) {
        if (strItem != "*" && !bHostNameSyntax(strItem)) return false;
        gr.push_back(strNormalHost(strItem));
    }
    st.grHosts.insert(st.grHosts.end(), gr.begin(), gr.end());
    return true;
}

// The resolver's configuration, for its search domains; empty if there is none.
std::string strResolvConf() {
    // A missing file makes the read fail with a count of 0, which yields the empty string. Text
    // beyond 64 KiB is cut off, possibly in the middle of a line.
    constexpr std::size_t kMaxBytes = 64 * 1024;
    std::ifstream in("/etc/resolv.conf");
    std::string s(kMaxBytes, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    return s;
}

void vAddMachineNames(std::vector<std::string>& grHosts) {
    char sz[256] = {};
    // The size passed leaves out the last byte of the zeroed buffer, so the name is terminated
    // even if gethostname cuts it short. On failure no machine names are added.
    if (::gethostname(sz, sizeof sz - 1) != 0) return;
    for (std::string& strName : grMachineNames(sz, strResolvConf())) {
        if (std::find(grHosts.begin(), grHosts.end(), strName) == grHosts.end()) {
            grHosts.push_back(std::move(strName));
        }
    }
}

// One environment variable: its name, what it accepts, and where it goes. Returns false for a
// value it refuses.
struct Variable {
    const char* pszName;
    // Only shown in the message about a refused value; the parser in fnApply does the checking, so
    // the two must be changed together.
    const char* pszExpected;
    bool bSecret;  // never echoed back
    std::function<bool(std::string_view, Settings&)> fnApply;
};

// Makes the parser of a plain numeric setting. A refused number leaves the member at its default.
// The cast to T is unchecked, so nMin and nMax must lie within what T can hold.
template <class T>
auto fnNumber(T Settings::*pMember, long nMin, long nMax) {
    return [=](std::string_view s, Settings& st) {
        auto n = optNumber(s, nMin, nMax);
        if (n) st.*pMember = static_cast<T>(*n);
        return n.has_value();
    };
}

// From one millisecond to one hour; 0 is refused, so it cannot be used to switch a timeout off.
auto fnMilliseconds(std::chrono::milliseconds Settings::*pMember) {
    return [=](std::string_view s, Settings& st) {
        auto n = optNumber(s, 1, 3600000);
        if (n) st.*pMember = std::chrono::milliseconds(*n);
        return n.has_value();
    };
}

// The page hands the gateway's address to the browser as it stands: an http(s) URL, nothing that
// could leave the attribute or the URL.
bool bGatewayUrl(std::string_view s) {
    const bool bScheme = s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
    return bScheme && s.size() > 8 && s.size() <= 512 &&
           std::all_of(s.begin(), s.end(), [](char c) {
               // Bytes above 127 fail whether char is signed (negative, so below ' ') or unsigned
               // (not below 127).
               return c > ' ' && c < 127 && c != '"' && c != '\'' && c != '<' && c != '>' &&
                      c != '\\';
           });
}

// HOST:PORT, [IPv6]:PORT; PORT + 1 must be a port too (RTCP).
bool bH264Destination(std::string_view s, Settings& st) {
    // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:5004"
    // splits into "[::1]" and "5004". With the port left out, "[::1]" splits into "[:" and "1]"
    // and fails the bracket test.
    const std::size_t nColon = s.rfind(':');
    if (nColon == std::string_view::npos || nColon == 0) return false;
    std::string_view host = s.substr(0, nColon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    const auto n = optNumber(s.substr(nColon + 1), 1, 65534);
    if (!n) return false;
    // Both members are written only once every part has passed, so a refused value never leaves a
    // host without its port. The brackets are gone by now: "[::1]" is stored as "::1".
    st.strH264Host = std::string(host);
    st.nH264Port = static_cast<int>(*n);
    return true;
}

// Built once, on the first call. Rows are applied from top to bottom, which matters where two of
// them write the same member, as the two credentials rows do. A parser returns false only if the
// value should be reported as ignored.
const std::vector<Variable>& grVariables() {
    static const std::vector<Variable> gr = {
        {kPortVariable, "0..65535", false, fnNumber(&Settings::nBasePort, 0, 65535)},
        {"TAVREL_STREAM_BIND", "an IPv4 or IPv6 address", false,
         [](std::string_view s, Settings& st) {
             st.strBind = std::string(s);
             return true;  // checked when binding, where the error can be told
         }},
        {"TAVREL_STREAM_TIMEOUT_MS", "1..3600000", false,
         fnMilliseconds(&Settings::msRequestTimeout)},
        {"TAVREL_STREAM_STALL_MS", "1..3600000", false, fnMilliseconds(&Settings::msStallTimeout)},
        {"TAVREL_STREAM_MAX_CONNECTIONS", "1..65536", false,
         fnNumber(&Settings::nMaxConnections, 1, 65536)},
        {"TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS", "1..65536", false,
         fnNumber(&Settings::nMaxConnectionsPerAddress, 1, 65536)},
        {"TAVREL_STREAM_RESERVED_CONNECTIONS", "0..32768", false,
         fnNumber(&Settings::nReservedConnections, 0, 32768)},
        {"TAVREL_STREAM_IPV6_PREFIX", "1..128", false,
         fnNumber(&Settings::nIpv6PrefixBits, 1, 128)},
        {"TAVREL_STREAM_RETRY_AFTER_S", "1..3600", false,
         [](std::string_view s, Settings& st) {
             auto n = optNumber(s, 1, 3600);
             if (n) st.secRetryAfter = std::chrono::seconds(*n);
             return n.has_value();
         }},
        {"TAVREL_STREAM_MAX_ENCODINGS", "0..64", false, fnNumber(&Settings::nMaxEncodings, 0, 64)},
        {"TAVREL_STREAM_MAX_ENCODINGS_PER_ADDRESS", "0..64", false,
         fnNumber(&Settings::nMaxEncodingsPerAddress, 0, 64)},
        {"TAVREL_STREAM_SEND_QUEUE_BYTES", "0..16777216 (0: the kernel's own)", false,
         fnNumber(&Settings::nSendQueueBytes, 0, 16777216)},
        {"TAVREL_STREAM_ALLOW_ORIGIN", "origins separated by commas, or *", false,
         [](std::string_view s, Settings& st) {
             st.grAllowedOrigins = grSplitList(s);
             return true;
         }},
        {"TAVREL_WEBRTC_GATEWAY", "an http:// or https:// URL of the gateway's API", false,
         [](std::string_view s, Settings& st) {
             if (!bGatewayUrl(s)) return false;
             st.strWebrtcGateway = std::string(s);
             return true;
         }},
        {"TAVREL_WEBRTC_MOUNTPOINT", "1..2147483647", false,
         fnNumber(&Settings::nWebrtcMountpoint, 1, 2147483647)},
        {"TAVREL_STREAM_CONTROLS", "loopback, open or off", false,
         [](std::string_view s, Settings& st) {
             // The comparison is exact: "Open" or "off " is refused and the default stays.
             if (s == "loopback") {
                 st.eControlAccess = ControlAccess::kLoopback;
             } else if (s == "open") {
                 st.eControlAccess = ControlAccess::kOpen;
             } else if (s == "off") {
                 st.eControlAccess = ControlAccess::kOff;
             } else {
                 return false;
             }
             return true;
         }},
        // Both report what is wrong themselves: a fault refuses every request.
        {kCredentialsVariable, "user:password", true, bCredentialsFromVariable},
        {kCredentialsFileVariable, "a readable file whose first line is user:password", false,
         bCredentialsFromFile},
        {"TAVREL_STREAM_HOSTS", "host names separated by commas, or *", false, bHostsFromVariable},
        // Checked when the server starts, where what is wrong can be told.
        {kTlsCertVariable, "a PEM certificate file", false,
         [](std::string_view s, Settings& st) {
             st.strTlsCert = std::string(s);
             return true;
         }},
        {kTlsKeyVariable, "a PEM private key file", false,
         [](std::string_view s, Settings& st) {
             st.strTlsKey = std::string(s);
             return true;
         }},
        // ---- H.264 over RTP
        {"TAVREL_H264_RTP", "HOST:PORT (PORT 1..65534; RTCP on PORT+1)", false, bH264Destination},
        {"TAVREL_H264_BITRATE", "100000..100000000 bits/s", false,
         fnNumber(&Settings::nH264Bitrate, 100000, 100000000)},
        {"TAVREL_H264_ENCODER", "the name of a libavcodec H.264 encoder", false,
         [](std::string_view s, Settings& st) {
             st.strH264Encoder = std::string(s);
             return true;  // looked up when the output starts, where the error can be told
         }},
        {"TAVREL_H264_FPS", "1..240", false, fnNumber(&Settings::nH264Fps, 1, 240)},
    };
    return gr;
}

}  // namespace

// A const at namespace scope is private to its file by default; the extern declarations in
// settings.h are what make these two visible elsewhere.
const char kTlsCertVariable[] = "TAVREL_STREAM_TLS_CERT";
const char kTlsKeyVariable[] = "TAVREL_STREAM_TLS_KEY";

Settings settingsFromEnvironment(std::string strName, int nWidth, int nHeight) {
    Settings st;
    st.strName = std::move(strName);
    st.nWidth = nWidth;
    st.nHeight = nHeight;
    for (const Variable& v : grVariables()) {
        const char* psz = std::getenv(v.pszName);
        // A variable set to nothing counts as unset and keeps the default, with no message.
        if (psz == nullptr || *psz == '\0') continue;
        if (!v.fnApply(psz, st)) {
            std::fprintf(stderr, "stream: ignoring %s=\"%s\" (expected %s)\n", v.pszName,
                         v.bSecret ? "..." : psz, v.pszExpected);
        }
    }
    // Comes after the table, so that names already given in TAVREL_STREAM_HOSTS are seen and not
    // added twice.
    vAddMachineNames(st.grHosts);
    return st;
}

std::vector<std::string> grMachineNames(std::string_view strHostName,
                                        std::string_view strResolvConf) {
    std::vector<std::string> gr;
    if (!bHostNameSyntax(strHostName)) return gr;
    const auto vAdd = [&gr](std::string strName) {
        if (!strName.empty() && std::find(gr.begin(), gr.end(), strName) == gr.end()) {
            gr.push_back(std::move(strName));
        }
    };
    const std::string strFull = strNormalHost(strHostName);
    // Without a dot, find gives npos and the short name equals the full one; vAdd then drops the
    // repetition.
    const std::string strShort = strFull.substr(0, strFull.find('.'));
    vAdd(strFull);
    vAdd(strShort);
    vAdd(strShort + ".local");
    // "search a b" and "domain a" lines: the domains the network's DNS gives its machines.
    constexpr std::size_t kMaxDomains = 16;
    // Counts the domains accepted, over all lines together. A repeated domain counts although it
    // adds no name; one with bad syntax does not.
    std::size_t nDomains = 0;
    while (!strResolvConf.empty() && nDomains < kMaxDomains) {
        const std::size_t nEnd = strResolvConf.find('\n');
        std::string_view line = strResolvConf.substr(0, nEnd);
        // The line is taken off the text before it is looked at, so the continue below moves on to
        // the next line rather than looping on this one.
        strResolvConf =
            nEnd == std::string_view::npos ? std::string_view() : strResolvConf.substr(nEnd + 1);
        // Cuts the next word off the front of line. min turns npos into the line's length, so at
        // the end of the line the word is empty, which is what ends the loop over the domains.
        const auto svWord = [&line]() {
            const std::size_t nStart = std::min(line.find_first_not_of(" \t\r"), line.size());
            line.remove_prefix(nStart);
            const std::size_t nLen = std::min(line.find_first_of(" \t\r"), line.size());
            const std::string_view word = line.substr(0, nLen);
            line.remove_prefix(nLen);
            return word;
        };
        const std::string_view key = svWord();
        if (key != "search" && key != "domain") continue;
        for (std::string_view domain = svWord(); !domain.empty() && nDomains < kMaxDomains;
             domain = svWord()) {
            if (!bHostNameSyntax(domain) || domain == ".") continue;
            vAdd(strShort + "." + strNormalHost(domain));
            ++nDomains;
        }
    }
    return gr;
}

// Checks characters and length only, not the structure of labels: "a..b" passes. A colon does not,
// so neither "host:80" nor an IPv6 literal is accepted.
bool bHostNameSyntax(std::string_view s) {
    if (s.empty() || s.size() > 255 || s == ".") return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
               c == '~';
    });
}

// Only one trailing dot is removed: "Robot.Lab." becomes "robot.lab". Names on both sides of a
// comparison must have gone through here.
std::string strNormalHost(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

unsigned nEncoderThreads(const Settings& settings) {
    // The cores this process may run on, which a container or taskset makes fewer than the
    // machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    // The fallback serves when the affinity cannot be read, for instance with more CPUs than
    // cpu_set_t has room for. hardware_concurrency may return 0; the floor of 1 keeps the unsigned
    // nCores - 1 from wrapping around to a huge number.
    const unsigned nCores = ::sched_getaffinity(0, sizeof set, &set) == 0
                                ? static_cast<unsigned>(std::max(1, CPU_COUNT(&set)))
                                : std::max(1u, std::thread::hardware_concurrency());
    // With a maximum of 8, one core gives 2 threads, 6 cores give 5 and 32 cores give 8. The inner
    // max keeps the upper bound from falling below the lower one, for which clamp is undefined; a
    // configured maximum of 1 therefore still gives 2.
    return std::clamp(nCores - 1, 2u, std::max(2u, settings.nMaxEncoderThreads));
}

}  // namespace tavrel::stream
