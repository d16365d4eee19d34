// The listening socket of a source's server: accepts connections, admits each one the session
// table has room for (a refused one gets a complete 503 at once) and hands its socket to a new
// session. On the server thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string_view>

#include "figures.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class SessionHost;
class SessionTable;

class Listener {
public:
    // Binds the port (-1 from nPort() when it cannot be bound: the source goes on unwatched)
    // and says so on stderr. pTls: the context of HTTPS, nullptr for plain HTTP.
    Listener(const Settings& settings, int nPort, boost::asio::ssl::context* pTls,
             SessionHost& host, SessionTable& table, Counters& counters, const ThreadRole& role,
             boost::asio::io_context& io);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int nPort() const { return m_nPort; }
    const ThreadRole& role() const TAVREL_RETURN_CAPABILITY(m_role) { return m_role; }
    void vStart() TAVREL_REQUIRES(m_role);
    void vStop() TAVREL_REQUIRES(m_role);

private:
    void vAccept() TAVREL_REQUIRES(m_role);
    void vOnAccepted(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void vAdmit(boost::asio::ip::tcp::socket socket) TAVREL_REQUIRES(m_role);
    void vRefuse(boost::asio::ip::tcp::socket& socket, std::string_view why)
        TAVREL_REQUIRES(m_role);

    const Settings& m_settings;
    boost::asio::ssl::context* m_pTls;
    SessionHost& m_host;
    SessionTable& m_table;
    Counters& m_counters;
    const ThreadRole& m_role;
    bool m_bStopping TAVREL_GUARDED_BY(m_role) = false;
    std::optional<boost::asio::ip::tcp::acceptor> m_acceptor;
    boost::asio::steady_timer m_timerAccept;
    int m_nPort = -1;
};

}  // namespace tavrel::stream
