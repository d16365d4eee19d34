#include "server.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <string>

#include "tls.h"

namespace tavrel::stream {

namespace asio = boost::asio;

Server::Server(const Settings& settings, int nPort, EncoderStage& stage, Counters& counters,
               PropertyHub& hub, const H264Counters* pH264)
    : SessionHost(m_role),
      m_settings(settings),
      m_stage(stage),
      m_counters(counters),
      m_hub(hub),
      m_table(settings, counters, m_role),
      m_sampler(settings, stage, counters, pH264, m_table, m_role, m_io) {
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
    if (bServe) {
        m_listener.emplace(m_settings, nPort, m_pTls.get(), *this, m_table, m_counters, m_role,
                           m_io);
    }
    if (m_listener && m_listener->nPort() >= 0) {
        asio::post(m_io, [this] {
            m_listener->role().vAssertHere();
            m_listener->vStart();
            m_sampler.role().vAssertHere();
            m_sampler.vStart(m_listener->nPort());
        });
    }
    m_thIo = std::thread([this] {
        pthread_setname_np(pthread_self(), "stream-http");
        vRun();
    });
}

Server::~Server() {
    // Close everything on the server thread; run() returns when the last operation is done.
    asio::post(m_io, [this] {
        m_role.vAssertHere();
        vShutdown();
    });
    m_work.reset();
    m_thIo.join();
    // The thread is gone: what the context still holds is released from here.
    m_role.vBind();
}

void Server::vRun() {
    m_role.vBind();
    for (;;) {
        try {
            // An exception from a handler leaves run(), and Asio allows calling it again without a
            // restart. A normal return means that no work is left, and ends the thread.
            m_io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: \"%s\": %s\n", m_settings.strName.c_str(), e.what());
        }
    }
}

// Each owner asserts the thread it runs on: they all share the server's.
void Server::vShutdown() {
    if (m_listener) {
        m_listener->role().vAssertHere();
        m_listener->vStop();
    }
    m_sampler.role().vAssertHere();
    m_sampler.vStop();
    m_table.role().vAssertHere();
    m_table.vCloseAll();
}

void Server::vPostReady(EncodingKey key) {
    // The key is copied into the handler, and the call returns without waiting for the delivery.
    asio::post(m_io, [this, key] { m_stage.vDeliver(key); });
}

HandlerState Server::handlerState() const {
    const std::uint64_t u64Seq = m_stage.u64LatestSeq();
    const bool bAny = u64Seq > 0;
    return HandlerState{m_settings,
                        u64Seq,
                        bAny ? m_stage.nLastWidth() : m_settings.nWidth,
                        bAny ? m_stage.nLastHeight() : m_settings.nHeight,
                        m_sampler.fnStats(),
                        &m_hub.properties()};
}

EncodingLease Server::lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy) {
    return m_stage.lease(key, address, eWhy);
}

void Server::vSetIdle(std::uint64_t u64Id, bool bIdle) {
    m_table.role().vAssertHere();
    m_table.vSetIdle(u64Id, bIdle);
}

void Server::vForget(std::uint64_t u64Id) {
    m_table.role().vAssertHere();
    m_table.vForget(u64Id);
}

void Server::vCountSent(const FrameStamp& stamp) {
    m_sampler.role().vAssertHere();
    m_sampler.vCountSent(stamp);
}

}  // namespace tavrel::stream
