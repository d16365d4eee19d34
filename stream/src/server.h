// The HTTP side of a source: wires its listener, its table of sessions and its figures, owns
// the TLS context the sessions' connections use and the thread that runs them all. Sessions
// reach it only as their SessionHost.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "encoder.h"
#include "figures.h"
#include "listener.h"
#include "property_hub.h"
#include "session_host.h"
#include "session_table.h"
#include "settings.h"
#include "stats_sampler.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class Server final : public SessionHost {
public:
    // Binds the port (-1 from nPort() when it cannot be bound: the source goes on unwatched)
    // and starts the server thread.
    // pH264: the H.264 output's figures, shown when there is one.
    Server(const Settings& settings, int nPort, EncoderStage& stage, Counters& counters,
           PropertyHub& hub, const H264Counters* pH264 = nullptr);
    // Closes every connection and joins the server thread.
    ~Server();

    int nPort() const { return m_listener ? m_listener->nPort() : -1; }

    // Any thread: a frame someone waits for was encoded.
    void vPostReady(EncodingKey key);

    // SessionHost.
    boost::asio::io_context& io() override { return m_io; }
    const Settings& settings() const override { return m_settings; }
    HandlerState handlerState() const override;
    EncodingLease lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy) override
        TAVREL_REQUIRES(m_role);
    std::uint64_t u64LatestSeq() const override { return m_stage.u64LatestSeq(); }
    bool bSubmitControls(PropertyHub::Job job) override { return m_hub.bSubmit(std::move(job)); }
    void vSetIdle(std::uint64_t u64Id, bool bIdle) override TAVREL_REQUIRES(m_role);
    void vForget(std::uint64_t u64Id) override TAVREL_REQUIRES(m_role);
    void vCountSent(const FrameStamp& stamp) override TAVREL_REQUIRES(m_role);
    void vCountBytes(std::size_t nBytes) override {
        m_counters.u64BytesSent.fetch_add(nBytes, std::memory_order_relaxed);
    }

private:
    void vRun();
    void vShutdown() TAVREL_REQUIRES(m_role);

    const Settings& m_settings;
    EncoderStage& m_stage;
    Counters& m_counters;
    PropertyHub& m_hub;
    ThreadRole m_role;  // the server thread: every owner below runs there

    // HTTPS; nullptr: plain HTTP. Outlives the sessions, which hold its connections.
    std::unique_ptr<boost::asio::ssl::context> m_pTls;
    // Sessions still pending when the context is destroyed forget themselves in the table.
    SessionTable m_table;
    boost::asio::io_context m_io{1};
    StatsSampler m_sampler;
    std::optional<Listener> m_listener;  // none when TLS was asked for and cannot be used
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{
        m_io.get_executor()};
    std::thread m_thIo;
};

}  // namespace tavrel::stream
