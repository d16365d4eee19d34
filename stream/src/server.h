// The HTTP side of a source: the listener, the registry of its sessions with the limits per
// address, the figures the sessions report, and the thread that runs them all.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder.h"
#include "figures.h"
#include "handler.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class Session;

class Server {
public:
    // Binds the port (-1 from nPort() when it cannot be bound: the source goes on unwatched)
    // and starts the server thread.
    // pH264: the H.264 output's figures, shown when there is one.
    Server(const Settings& settings, int nPort, EncoderStage& stage, Counters& counters,
           const H264Counters* pH264 = nullptr);
    // Closes every connection and joins the server thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int nPort() const { return m_nPort; }

    // Any thread: a frame someone waits for was encoded.
    void vPostReady(EncodingKey key);

    // The server thread owns everything below.
    const ThreadRole& role() const TAVREL_RETURN_CAPABILITY(m_role) { return m_role; }
    boost::asio::io_context& io() { return m_io; }
    const Settings& settings() const { return m_settings; }
    EncoderStage& stage() { return m_stage; }
    HandlerState handlerState() const;

    // Sessions tell the registry where they stand; an idle one (waiting for a request or
    // closing) is the first to go when the server is full.
    void vSetIdle(std::uint64_t u64Id, bool bIdle) TAVREL_REQUIRES(m_role);
    void vForget(std::uint64_t u64Id) TAVREL_REQUIRES(m_role);
    // A frame (part or snapshot) was written completely.
    void vCountSent(const FrameStamp& stamp) TAVREL_REQUIRES(m_role);

private:
    struct Entry {
        std::weak_ptr<Session> pSession;
        std::string strAddress;
        bool bIdle = true;
        std::uint64_t u64IdleSince = 0;  // order in which sessions became idle
    };

    void vRun();
    void vAccept() TAVREL_REQUIRES(m_role);
    void vAdmit(boost::asio::ip::tcp::socket socket) TAVREL_REQUIRES(m_role);
    bool bEvictIdle(const std::string* pAddress) TAVREL_REQUIRES(m_role);
    void vSample() TAVREL_REQUIRES(m_role);
    void vShutdown() TAVREL_REQUIRES(m_role);
    std::string strStats() TAVREL_REQUIRES(m_role);
    nlohmann::json jStats() const TAVREL_REQUIRES(m_role);

    const Settings& m_settings;
    EncoderStage& m_stage;
    Counters& m_counters;
    const H264Counters* m_pH264;
    ThreadRole m_role;

    std::map<std::uint64_t, Entry> m_grSessions TAVREL_GUARDED_BY(m_role);
    std::map<std::string, std::size_t> m_grPerAddress TAVREL_GUARDED_BY(m_role);
    std::uint64_t m_u64NextId TAVREL_GUARDED_BY(m_role) = 0;
    std::uint64_t m_u64IdleClock TAVREL_GUARDED_BY(m_role) = 0;
    bool m_bStopping TAVREL_GUARDED_BY(m_role) = false;

    // Figures of the last second, and the cached answer of /stats.json.
    std::chrono::steady_clock::time_point m_tpSample TAVREL_GUARDED_BY(m_role);
    std::uint64_t m_u64PutSample TAVREL_GUARDED_BY(m_role) = 0;
    std::uint64_t m_u64SentSample TAVREL_GUARDED_BY(m_role) = 0;
    double m_dFpsIn TAVREL_GUARDED_BY(m_role) = 0.0;
    double m_dFpsOut TAVREL_GUARDED_BY(m_role) = 0.0;
    std::vector<float> m_grLatencyMs TAVREL_GUARDED_BY(m_role);  // put to last byte, this second
    std::uint64_t m_u64LatencySeen TAVREL_GUARDED_BY(m_role) = 0;
    std::uint64_t m_u64Random TAVREL_GUARDED_BY(m_role) = 0x9e3779b97f4a7c15;
    std::optional<std::pair<double, double>> m_optLatency TAVREL_GUARDED_BY(m_role);  // p50, p99
    std::string m_strStats TAVREL_GUARDED_BY(m_role);
    std::chrono::steady_clock::time_point m_tpStats TAVREL_GUARDED_BY(m_role);
    std::function<std::string()> m_fnStats;

    // Declared after everything a session touches: sessions still pending when the context is
    // destroyed release themselves into the members above.
    boost::asio::io_context m_io{1};
    std::optional<boost::asio::ip::tcp::acceptor> m_acceptor;
    boost::asio::steady_timer m_timerSample{m_io};
    boost::asio::steady_timer m_timerAccept{m_io};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{
        m_io.get_executor()};
    int m_nPort = -1;
    std::thread m_thIo;
};

}  // namespace tavrel::stream
