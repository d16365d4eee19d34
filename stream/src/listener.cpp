#include "listener.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "admission.h"
#include "session.h"
#include "session_host.h"
#include "session_table.h"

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

// What the start-up line says of who may watch.
const char* pszAccessNote(const Settings& settings, bool bTls) {
    if (!settings.strCredentialsFault.empty())
        return " (every request refused: credentials unusable)";
    if (settings.strCredentials.empty()) return "";
    return bTls ? " (credentials required)"
                : " (credentials required; without TLS they travel in clear)";
}

}  // namespace

Listener::Listener(const Settings& settings, int nPort, asio::ssl::context* pTls, SessionHost& host,
                   SessionTable& table, Counters& counters, const ThreadRole& role,
                   asio::io_context& io)
    : m_settings(settings),
      m_pTls(pTls),
      m_host(host),
      m_table(table),
      m_counters(counters),
      m_role(role),
      m_timerAccept(io) {
    try {
        if (nPort > 65535) throw std::runtime_error("port out of range");
        const tcp::endpoint ep = endpointFor(m_settings.strBind, nPort);
        tcp::acceptor acceptor(io);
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
        std::fprintf(stderr, "stream: cannot serve \"%s\" on port %d: %s\n",
                     m_settings.strName.c_str(), nPort, e.what());
        return;
    }
    const auto a = m_acceptor->local_endpoint().address();
    const std::string strHost = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    std::fprintf(stderr, "stream: serving \"%s\" (%dx%d) on %s://%s:%d/%s\n",
                 m_settings.strName.c_str(), m_settings.nWidth, m_settings.nHeight,
                 m_pTls ? "https" : "http", strHost.c_str(), m_nPort,
                 pszAccessNote(m_settings, m_pTls != nullptr));
}

void Listener::vStart() {
    if (m_acceptor) vAccept();
}

void Listener::vStop() {
    m_bStopping = true;
    boost::system::error_code ec;
    if (m_acceptor) m_acceptor->close(ec);
    m_timerAccept.cancel();
}

void Listener::vAccept() {
    m_acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        vOnAccepted(ec, std::move(socket));
    });
}

void Listener::vOnAccepted(boost::system::error_code ec, tcp::socket socket) {
    m_role.vAssertHere();
    if (m_bStopping) return;
    if (ec) {
        // Out of descriptors and the like: back off instead of spinning.
        m_timerAccept.expires_after(std::chrono::milliseconds(100));
        m_timerAccept.async_wait([this](boost::system::error_code ecWait) {
            m_role.vAssertHere();
            if (!ecWait && !m_bStopping) vAccept();
        });
        return;
    }
    vAdmit(std::move(socket));
    vAccept();
}

void Listener::vAdmit(tcp::socket socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    const auto address = addressOf(ep.address());
    const std::string strAddress = address.to_string();
    const std::string strPeer =
        (address.is_v6() ? "[" + strAddress + "]" : strAddress) + ":" + std::to_string(ep.port());
    std::string strClient = strClientOf(address, m_settings.nIpv6PrefixBits);
    m_table.role().vAssertHere();
    if (const std::string strWhy = m_table.strMakeRoom(strClient); !strWhy.empty()) {
        Counters::vBump(m_counters.u64ConnectionsRefused);
        vRefuse(socket, strWhy);
        return;
    }
    const std::uint64_t u64Id = m_table.u64NextId();
    // The loopback test is the address's own: the client key of an IPv6 one is its prefix.
    auto p = std::make_shared<Session>(m_host, std::move(socket), m_pTls, u64Id, strClient, strPeer,
                                       address.is_loopback());
    m_table.vAdd(u64Id, p, std::move(strClient));
    p->vStart();
}

// A bounded, non-blocking answer instead of a bare reset. What the client sent already is read
// first: closing with it unread would reset the connection, and the client might lose the
// answer.
void Listener::vRefuse(tcp::socket& socket, std::string_view why) {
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

}  // namespace tavrel::stream
