// The figures of a source's server: the rates and latencies of the last second, sampled once a
// second on the server thread, and the answer of /stats.json, rebuilt at most every so often.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoder.h"
#include "figures.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class SessionTable;

class StatsSampler {
public:
    // pH264: the H.264 output's figures, shown when there is one.
    StatsSampler(const Settings& settings, EncoderStage& stage, Counters& counters,
                 const H264Counters* pH264, const SessionTable& table, const ThreadRole& role,
                 boost::asio::io_context& io);
    StatsSampler(const StatsSampler&) = delete;
    StatsSampler& operator=(const StatsSampler&) = delete;

    const ThreadRole& role() const TAVREL_RETURN_CAPABILITY(m_role) { return m_role; }

    // Samples now and every second from then on; nPort is what the figures name.
    void vStart(int nPort) TAVREL_REQUIRES(m_role);
    void vStop() TAVREL_REQUIRES(m_role);
    // A frame (part or snapshot) was written completely.
    void vCountSent(const FrameStamp& stamp) TAVREL_REQUIRES(m_role);
    // The body of /stats.json, for the handler (called on the server thread).
    const std::function<std::string()>& fnStats() const { return m_fnStats; }

private:
    void vSample() TAVREL_REQUIRES(m_role);
    std::string strStats() TAVREL_REQUIRES(m_role);
    nlohmann::json jStats() const TAVREL_REQUIRES(m_role);

    const Settings& m_settings;
    EncoderStage& m_stage;
    Counters& m_counters;
    const H264Counters* m_pH264;
    const SessionTable& m_table;
    const ThreadRole& m_role;

    int m_nPort TAVREL_GUARDED_BY(m_role) = -1;
    bool m_bStopping TAVREL_GUARDED_BY(m_role) = false;
    std::chrono::steady_clock::time_point m_tpSample TAVREL_GUARDED_BY(m_role);
    std::uint64_t m_u64PutSample TAVREL_GUARDED_BY(m_role) = 0;
    std::uint64_t m_u64SentSample TAVREL_GUARDED_BY(m_role) = 0;
    double m_dFpsIn TAVREL_GUARDED_BY(m_role) = 0.0;
    double m_dFpsOut TAVREL_GUARDED_BY(m_role) = 0.0;
    std::uint64_t m_u64BytesSample TAVREL_GUARDED_BY(m_role) = 0;
    double m_dBytesOut TAVREL_GUARDED_BY(m_role) = 0.0;
    std::vector<float> m_grLatencyMs TAVREL_GUARDED_BY(m_role);  // put to last byte, this second
    std::uint64_t m_u64LatencySeen TAVREL_GUARDED_BY(m_role) = 0;
    std::uint64_t m_u64Random TAVREL_GUARDED_BY(m_role) = 0x9e3779b97f4a7c15;
    std::optional<std::pair<double, double>> m_optLatency TAVREL_GUARDED_BY(m_role);  // p50, p99
    std::string m_strStats TAVREL_GUARDED_BY(m_role);
    std::chrono::steady_clock::time_point m_tpStats TAVREL_GUARDED_BY(m_role);
    std::function<std::string()> m_fnStats;
    boost::asio::steady_timer m_timerSample;
};

}  // namespace tavrel::stream
