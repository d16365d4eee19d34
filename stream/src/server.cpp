#include "server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <stdexcept>

#include "admission.h"
#include "session.h"
#include "tls.h"

namespace tavrel::stream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// IPv4 clients of a dual-stack socket arrive as ::ffff:a.b.c.d; they are shown as the IPv4
// addresses they are.
asio::ip::address addressOf(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

tcp::endpoint endpointFor(const std::string& strBind, int nPort) {
    const auto nPortU = static_cast<unsigned short>(nPort);
    if (strBind.empty()) return {asio::ip::address_v4::any(), nPortU};
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(strBind, ec);
    if (ec) throw std::runtime_error("\"" + strBind + "\" is not an IP address");
    return {a, nPortU};
}

constexpr std::size_t kMaxLatencySamples = 8192;

// What the start-up line says of who may watch.
const char* pszAccessNote(const Settings& settings, bool bTls) {
    if (!settings.strCredentialsFault.empty())
        return " (every request refused: credentials unusable)";
    if (settings.strCredentials.empty()) return "";
    return bTls ? " (credentials required)"
                : " (credentials required; without TLS they travel in clear)";
}

}  // namespace

Server::Server(const Settings& settings, int nPort, EncoderStage& stage, Counters& counters,
               PropertyHub& hub, const H264Counters* pH264)
    : m_settings(settings),
      m_stage(stage),
      m_counters(counters),
      m_hub(hub),
      m_pH264(pH264),
      m_tpSample(std::chrono::steady_clock::now()),
      m_fnStats([this]() TAVREL_NO_THREAD_SAFETY_ANALYSIS { return strStats(); }) {
    m_grLatencyMs.reserve(kMaxLatencySamples);
    // HTTPS when asked for; a certificate or key that cannot be used leaves the source
    // unserved rather than served in clear.
    bool bServe = true;
    if (!m_settings.strTlsCert.empty() || !m_settings.strTlsKey.empty()) {
        std::string strWhy;
        std::string strWarning;
        m_pTls = pTlsContext(m_settings, strWhy, strWarning);
        if (!strWarning.empty()) std::fprintf(stderr, "stream: warning: %s\n", strWarning.c_str());
        if (!m_pTls) {
            std::fprintf(stderr, "stream: not serving \"%s\": %s\n", m_settings.strName.c_str(),
                         strWhy.c_str());
            bServe = false;
        }
    }
    try {
        if (!bServe) throw std::runtime_error("");
        if (nPort > 65535) throw std::runtime_error("port out of range");
        const tcp::endpoint ep = endpointFor(m_settings.strBind, nPort);
        tcp::acceptor acceptor(m_io);
        acceptor.open(ep.protocol());
        // Lets a new source take the port while connections of the old one are in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        // "::" serves IPv4 clients as well, whatever the system's default is.
        if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
        m_nPort = acceptor.local_endpoint().port();
        m_acceptor.emplace(std::move(acceptor));
    } catch (const std::exception& e) {
        // The capture pipeline goes on without viewers rather than failing on a busy port.
        if (bServe) {
            std::fprintf(stderr, "stream: cannot serve \"%s\" on port %d: %s\n",
                         m_settings.strName.c_str(), nPort, e.what());
        }
    }
    if (m_acceptor) {
        const auto a = m_acceptor->local_endpoint().address();
        const std::string strHost = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
        std::fprintf(stderr, "stream: serving \"%s\" (%dx%d) on %s://%s:%d/%s\n",
                     m_settings.strName.c_str(), m_settings.nWidth, m_settings.nHeight,
                     m_pTls ? "https" : "http", strHost.c_str(), m_nPort,
                     pszAccessNote(m_settings, m_pTls != nullptr));
        asio::post(m_io, [this]() TAVREL_NO_THREAD_SAFETY_ANALYSIS {
            vAccept();
            vSample();
        });
    }
    m_thIo = std::thread([this] {
        pthread_setname_np(pthread_self(), "stream-http");
        vRun();
    });
}

Server::~Server() {
    // Close everything on the server thread; run() returns when the last operation is done.
    asio::post(m_io, [this]() TAVREL_NO_THREAD_SAFETY_ANALYSIS { vShutdown(); });
    m_work.reset();
    m_thIo.join();
    // The thread is gone: what the context still holds is released from here.
    m_role.vBind();
}

void Server::vRun() {
    m_role.vBind();
    for (;;) {
        try {
            m_io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: \"%s\": %s\n", m_settings.strName.c_str(), e.what());
        }
    }
}

void Server::vShutdown() {
    m_bStopping = true;
    boost::system::error_code ec;
    if (m_acceptor) m_acceptor->close(ec);
    m_timerSample.cancel();
    m_timerAccept.cancel();
    // Closing a session takes it out of the registry: work on a copy.
    std::vector<std::shared_ptr<Session>> grLive;
    for (auto& [id, e] : m_grSessions) {
        if (auto p = e.pSession.lock()) grLive.push_back(std::move(p));
    }
    for (auto& p : grLive) p->vClose();
}

void Server::vPostReady(EncodingKey key) {
    asio::post(m_io, [this, key] { m_stage.vDeliver(key); });
}

HandlerState Server::handlerState() const {
    const std::uint64_t u64Seq = m_stage.u64LatestSeq();
    const bool bAny = u64Seq > 0;
    return HandlerState{m_settings,
                        u64Seq,
                        bAny ? m_stage.nLastWidth() : m_settings.nWidth,
                        bAny ? m_stage.nLastHeight() : m_settings.nHeight,
                        m_fnStats,
                        &m_hub.properties()};
}

void Server::vAccept() {
    m_acceptor->async_accept(
        [this](boost::system::error_code ec, tcp::socket socket) TAVREL_NO_THREAD_SAFETY_ANALYSIS {
            if (m_bStopping) return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning.
                m_timerAccept.expires_after(std::chrono::milliseconds(100));
                m_timerAccept.async_wait([this](boost::system::error_code ecWait)
                                             TAVREL_NO_THREAD_SAFETY_ANALYSIS {
                                                 if (!ecWait && !m_bStopping) vAccept();
                                             });
                return;
            }
            vAdmit(std::move(socket));
            vAccept();
        });
}

void Server::vAdmit(tcp::socket socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    const auto address = addressOf(ep.address());
    const std::string strAddress = address.to_string();
    const std::string strPeer =
        (address.is_v6() ? "[" + strAddress + "]" : strAddress) + ":" + std::to_string(ep.port());
    std::string strClient = strClientOf(address, m_settings.nIpv6PrefixBits);
    if (const std::string strWhy = strMakeRoom(strClient); !strWhy.empty()) {
        Counters::vBump(m_counters.u64ConnectionsRefused);
        vRefuse(socket, strWhy);
        return;
    }
    const std::uint64_t u64Id = ++m_u64NextId;
    auto p = std::make_shared<Session>(*this, std::move(socket), m_pTls.get(), u64Id, strClient,
                                       strPeer, address.is_loopback());
    m_grSessions.emplace(u64Id, Entry{p, strClient, true, ++m_u64IdleClock});
    ++m_grPerClient[std::move(strClient)];
    p->vStart();
}

// A client at its share makes room only from its own idle connections. Beyond that, a full
// server takes from the client that holds the most, as long as it holds at least two more than
// the newcomer: streams count, so a few hosts cannot keep everyone else out. Only a server
// shared out evenly refuses the newcomer; the last connections are kept for clients that hold
// none.
std::string Server::strMakeRoom(const std::string& strClient) {
    const auto itClient = m_grPerClient.find(strClient);
    const std::size_t nHeld = itClient == m_grPerClient.end() ? 0 : itClient->second;
    if (nHeld >= m_settings.nMaxConnectionsPerAddress && !bEvictFrom(&strClient, false)) {
        return "too many connections from " + strClient;
    }
    const std::size_t nMax = m_settings.nMaxConnections;
    const std::size_t nLimit =
        nHeld == 0 ? nMax : nMax - std::min(m_settings.nReservedConnections, nMax / 2);
    if (m_grSessions.size() < nLimit) return {};
    const auto itHeaviest =
        std::max_element(m_grPerClient.begin(), m_grPerClient.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (itHeaviest != m_grPerClient.end() && itHeaviest->second > nHeld + 1) {
        const std::string strHeaviest = itHeaviest->first;  // the map changes as it closes
        if (bEvictFrom(&strHeaviest, true)) return {};
    }
    if (bEvictFrom(nullptr, false)) return {};
    return "no room for another connection";
}

bool Server::bEvictFrom(const std::string* pClient, bool bBusyToo) {
    auto itVictim = m_grSessions.end();
    auto itOldest = m_grSessions.end();  // ids grow: the first one met is the oldest
    for (auto it = m_grSessions.begin(); it != m_grSessions.end(); ++it) {
        const Entry& e = it->second;
        if (pClient != nullptr && e.strClient != *pClient) continue;
        if (itOldest == m_grSessions.end()) itOldest = it;
        if (e.bIdle &&
            (itVictim == m_grSessions.end() || e.u64IdleSince < itVictim->second.u64IdleSince)) {
            itVictim = it;
        }
    }
    const bool bIdle = itVictim != m_grSessions.end();
    if (!bIdle && bBusyToo) itVictim = itOldest;
    if (itVictim == m_grSessions.end()) return false;
    Counters::vBump(bIdle ? m_counters.u64ConnectionsEvicted
                          : m_counters.u64ConnectionsEvictedBusy);
    if (auto p = itVictim->second.pSession.lock()) {
        p->vClose();  // forgets itself
    } else {
        vForget(itVictim->first);
    }
    return true;
}

// A bounded, non-blocking answer instead of a bare reset. What the client sent already is read
// first: closing with it unread would reset the connection, and the client might lose the
// answer.
void Server::vRefuse(tcp::socket& socket, std::string_view why) {
    const int fd = socket.native_handle();
    std::array<char, 4096> grDrain;
    for (int i = 0; i < 4 && ::recv(fd, grDrain.data(), grDrain.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    const std::string strAnswer = strRefusal(why, m_settings.secRetryAfter);
    // A fresh socket takes this much at once; one that does not gets nothing.
    (void)::send(fd, strAnswer.data(), strAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    boost::system::error_code ec;
    socket.close(ec);
}

void Server::vSetIdle(std::uint64_t u64Id, bool bIdle) {
    auto it = m_grSessions.find(u64Id);
    if (it == m_grSessions.end() || it->second.bIdle == bIdle) return;
    it->second.bIdle = bIdle;
    if (bIdle) it->second.u64IdleSince = ++m_u64IdleClock;
}

void Server::vForget(std::uint64_t u64Id) {
    auto it = m_grSessions.find(u64Id);
    if (it == m_grSessions.end()) return;
    auto itClient = m_grPerClient.find(it->second.strClient);
    if (itClient != m_grPerClient.end() && --itClient->second == 0) {
        m_grPerClient.erase(itClient);
    }
    m_grSessions.erase(it);
}

void Server::vCountSent(const FrameStamp& stamp) {
    Counters::vBump(m_counters.u64FramesSent);
    const float fMs =
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - stamp.tpPut)
            .count();
    // Beyond the room kept, each sample replaces a random one: the window stays a fair sample
    // of the second however many viewers there are.
    ++m_u64LatencySeen;
    if (m_grLatencyMs.size() < kMaxLatencySamples) {
        m_grLatencyMs.push_back(fMs);
    } else {
        m_u64Random ^= m_u64Random << 13;
        m_u64Random ^= m_u64Random >> 7;
        m_u64Random ^= m_u64Random << 17;
        const std::uint64_t u64Slot = m_u64Random % m_u64LatencySeen;
        if (u64Slot < kMaxLatencySamples) m_grLatencyMs[u64Slot] = fMs;
    }
}

void Server::vSample() {
    const auto tpNow = std::chrono::steady_clock::now();
    const double dSeconds = std::chrono::duration<double>(tpNow - m_tpSample).count();
    if (dSeconds > 0.0) {
        const std::uint64_t u64Put = m_counters.u64FramesPut.load(std::memory_order_relaxed);
        const std::uint64_t u64Sent = m_counters.u64FramesSent.load(std::memory_order_relaxed);
        m_dFpsIn = static_cast<double>(u64Put - m_u64PutSample) / dSeconds;
        m_dFpsOut = static_cast<double>(u64Sent - m_u64SentSample) / dSeconds;
        m_u64PutSample = u64Put;
        m_u64SentSample = u64Sent;
        const std::uint64_t u64Bytes = m_counters.u64BytesSent.load(std::memory_order_relaxed);
        m_dBytesOut = static_cast<double>(u64Bytes - m_u64BytesSample) / dSeconds;
        m_u64BytesSample = u64Bytes;
        for (auto& [id, e] : m_grSessions) {
            if (auto p = e.pSession.lock()) p->vSample(dSeconds);
        }
    }
    m_optLatency.reset();
    if (!m_grLatencyMs.empty()) {
        auto& v = m_grLatencyMs;
        const auto nth = [&](double d) TAVREL_NO_THREAD_SAFETY_ANALYSIS {
            auto it =
                v.begin() + static_cast<std::ptrdiff_t>(d * static_cast<double>(v.size() - 1));
            std::nth_element(v.begin(), it, v.end());
            return static_cast<double>(*it);
        };
        const double d50 = nth(0.50);
        const double d99 = nth(0.99);
        m_optLatency.emplace(d50, d99);
    }
    m_grLatencyMs.clear();
    m_u64LatencySeen = 0;
    m_tpSample = tpNow;
    m_timerSample.expires_after(std::chrono::seconds(1));
    m_timerSample.async_wait([this](boost::system::error_code ec) TAVREL_NO_THREAD_SAFETY_ANALYSIS {
        if (!ec && !m_bStopping) vSample();
    });
}

std::string Server::strStats() {
    const auto tpNow = std::chrono::steady_clock::now();
    if (m_strStats.empty() || tpNow - m_tpStats >= m_settings.msStatsCache) {
        // A name that is not UTF-8 must not make the figures fail.
        m_strStats = jStats().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        m_tpStats = tpNow;
    }
    return m_strStats;
}

nlohmann::json Server::jStats() const {
    nlohmann::json j;
    j[keys::kName] = m_settings.strName;
    j[keys::kWidth] = m_settings.nWidth;
    j[keys::kHeight] = m_settings.nHeight;
    j[keys::kPixelFormat] = "gray";
    j[keys::kPort] = m_nPort;
    for (const CounterKey& c : kCounterKeys) {
        j[c.pszKey] = (m_counters.*c.pCounter).load(std::memory_order_relaxed);
    }
    j[keys::kFpsIn] = m_dFpsIn;
    j[keys::kFpsOut] = m_dFpsOut;
    j[keys::kBytesPerS] = m_dBytesOut;
    const std::uint64_t u64Seq = m_stage.u64LatestSeq();
    j[keys::kLastFrame] = {{keys::kSequence, u64Seq},
                           {keys::kWidth, m_stage.nLastWidth()},
                           {keys::kHeight, m_stage.nLastHeight()}};
    // Stalled: no frame for longer than five of the intervals seen so far, and at least a
    // second; before the first frame, counted from when the source was created.
    const std::int64_t i64Now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t i64Last = m_stage.i64LastPutNs();
    const std::int64_t i64Since =
        i64Now - (i64Last != 0 ? i64Last
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     m_stage.tpCreated().time_since_epoch())
                                     .count());
    j[keys::kFrameAgeMs] = i64Last != 0 ? nlohmann::json(static_cast<double>(i64Since) / 1e6)
                                        : nlohmann::json(nullptr);
    j[keys::kStalled] = i64Since > std::max<std::int64_t>(1000000000, 5 * m_stage.i64IntervalNs());
    j[keys::kLatencyMs] = {
        {keys::kP50, m_optLatency ? nlohmann::json(m_optLatency->first) : nlohmann::json()},
        {keys::kP99, m_optLatency ? nlohmann::json(m_optLatency->second) : nlohmann::json()}};
    j[keys::kConnections] = m_grSessions.size();
    j[keys::kEncoderThreads] = m_stage.nThreads();
    j[keys::kEncodings] = m_stage.jEncodings();
    nlohmann::json jViewers = nlohmann::json::array();
    for (const auto& [id, e] : m_grSessions) {
        if (auto p = e.pSession.lock(); p && p->bIsViewer()) jViewers.push_back(p->jStats());
    }
    j[keys::kViewers] = std::move(jViewers);
    if (m_pH264 != nullptr) {
        nlohmann::json jH264;
        jH264[keys::kRunning] = m_pH264->bRunning.load(std::memory_order_relaxed);
        jH264[keys::kEncoder] = m_settings.strH264Encoder;
        jH264[keys::kDestination] =
            m_settings.strH264Host + ":" + std::to_string(m_settings.nH264Port);
        jH264[keys::kBitrate] = m_settings.nH264Bitrate;
        for (const H264CounterKey& c : kH264CounterKeys) {
            jH264[c.pszKey] = (m_pH264->*c.pCounter).load(std::memory_order_relaxed);
        }
        const std::uint64_t u64Frames = m_pH264->u64FramesEncoded.load(std::memory_order_relaxed);
        const std::uint64_t u64Ns = m_pH264->u64EncodeNs.load(std::memory_order_relaxed);
        jH264[keys::kEncodeMs] =
            u64Frames == 0
                ? nlohmann::json()
                : nlohmann::json(static_cast<double>(u64Ns) / 1e6 / static_cast<double>(u64Frames));
        j[keys::kH264] = std::move(jH264);
    }
    return j;
}

}  // namespace tavrel::stream
