#include "settings.h"

#include <sched.h>

#include <algorithm>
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

std::optional<long> optNumber(std::string_view s, long nMin, long nMax) {
    long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n < nMin || n > nMax) return std::nullopt;
    return n;
}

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

// The first line of a file, without its line end.
std::optional<std::string> optFirstLine(const char* pszPath) {
    std::ifstream in(pszPath);
    std::string s;
    if (!in || !std::getline(in, s)) return std::nullopt;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// One environment variable: its name, what it accepts, and where it goes. Returns false for a
// value it refuses.
struct Variable {
    const char* pszName;
    const char* pszExpected;
    bool bSecret;  // never echoed back
    std::function<bool(std::string_view, Settings&)> fnApply;
};

template <class T>
auto fnNumber(T Settings::*pMember, long nMin, long nMax) {
    return [=](std::string_view s, Settings& st) {
        auto n = optNumber(s, nMin, nMax);
        if (n) st.*pMember = static_cast<T>(*n);
        return n.has_value();
    };
}

auto fnMilliseconds(std::chrono::milliseconds Settings::*pMember) {
    return [=](std::string_view s, Settings& st) {
        auto n = optNumber(s, 1, 3600000);
        if (n) st.*pMember = std::chrono::milliseconds(*n);
        return n.has_value();
    };
}

bool bCredentials(std::string_view s) { return s.find(':') != std::string_view::npos; }

// The page hands the gateway's address to the browser as it stands: an http(s) URL, nothing that
// could leave the attribute or the URL.
bool bGatewayUrl(std::string_view s) {
    const bool bScheme = s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
    return bScheme && s.size() > 8 && s.size() <= 512 &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return c > ' ' && c < 127 && c != '"' && c != '\'' && c != '<' && c != '>' &&
                      c != '\\';
           });
}

// HOST:PORT, [IPv6]:PORT; PORT + 1 must be a port too (RTCP).
bool bH264Destination(std::string_view s, Settings& st) {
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
    st.strH264Host = std::string(host);
    st.nH264Port = static_cast<int>(*n);
    return true;
}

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
        {"TAVREL_STREAM_CREDENTIALS", "user:password", true,
         [](std::string_view s, Settings& st) {
             if (!bCredentials(s)) return false;
             st.strCredentials = std::string(s);
             return true;
         }},
        {"TAVREL_STREAM_CREDENTIALS_FILE", "a readable file whose first line is user:password",
         false,
         [](std::string_view s, Settings& st) {
             auto line = optFirstLine(std::string(s).c_str());
             if (!line || !bCredentials(*line)) return false;
             st.strCredentials = std::move(*line);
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

Settings settingsFromEnvironment(std::string strName, int nWidth, int nHeight) {
    Settings st;
    st.strName = std::move(strName);
    st.nWidth = nWidth;
    st.nHeight = nHeight;
    for (const Variable& v : grVariables()) {
        const char* psz = std::getenv(v.pszName);
        if (psz == nullptr || *psz == '\0') continue;
        if (!v.fnApply(psz, st)) {
            std::fprintf(stderr, "stream: ignoring %s=\"%s\" (expected %s)\n", v.pszName,
                         v.bSecret ? "..." : psz, v.pszExpected);
        }
    }
    return st;
}

unsigned nEncoderThreads(const Settings& settings) {
    // The cores this process may run on, which a container or taskset makes fewer than the
    // machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned nCores = ::sched_getaffinity(0, sizeof set, &set) == 0
                                ? static_cast<unsigned>(std::max(1, CPU_COUNT(&set)))
                                : std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(nCores - 1, 2u, std::max(2u, settings.nMaxEncoderThreads));
}

}  // namespace tavrel::stream
