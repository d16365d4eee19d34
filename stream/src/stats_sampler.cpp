/*
 * Turns the server's running counters into rates, latency percentiles and the JSON text of the
 * statistics. Each frame sent adds a latency sample; a timer that re-arms itself about once a
 * second turns the counters' growth into rates, reduces the samples to two percentiles and empties
 * them. The JSON is built on request from those last results and from live state of the stage, the
 * table and its sessions, then cached for a short time. Sampling and building both touch the
 * session table, so they belong on the server thread.
 */
#include "stats_sampler.h"

#include <algorithm>

#include "session.h"
#include "session_table.h"

namespace tavrel::stream {

namespace {

// Bounds both the memory and the sorting work of one interval, whatever the number of viewers.
constexpr std::size_t kMaxLatencySamples = 8192;

}  // namespace

StatsSampler::StatsSampler(const Settings& settings, EncoderStage& stage, Counters& counters,
                           const H264Counters* pH264, const SessionTable& table,
                           const ThreadRole& role, boost::asio::io_context& io)
    : m_settings(settings),
      m_stage(stage),
      m_counters(counters),
      m_pH264(pH264),
      m_table(table),
      m_role(role),
      m_tpSample(std::chrono::steady_clock::now()),
      m_fnStats([this] {
          // The callback holds a bare this, so the sampler must stay where it was built for as
          // long as the callback can be called.
          m_role.vAssertHere();
          return strStats();
      }),
      m_timerSample(io) {
    // Reserved once: clear() keeps the capacity, so counting a sent frame never reallocates.
    m_grLatencyMs.reserve(kMaxLatencySamples);
}

// The first sample covers the time since construction and arms the timer that keeps the rest
// going.
void StatsSampler::vStart(int nPort) {
    m_nPort = nPort;
    vSample();
}

// Cancelling cannot recall a wait that has already expired and whose handler is queued without an
// error; the flag stops that one from sampling and arming the timer again.
void StatsSampler::vStop() {
    m_bStopping = true;
    m_timerSample.cancel();
}

void StatsSampler::vCountSent(const FrameStamp& stamp) {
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
        // A xorshift step: cheap, and random enough for sampling. The state must never be zero, as
        // it would stay zero and every replacement would hit slot 0.
        m_u64Random ^= m_u64Random << 13;
        m_u64Random ^= m_u64Random >> 7;
        m_u64Random ^= m_u64Random << 17;
        // The newest sample is kept with probability 8192 / seen: as the 16384th of its interval
        // it draws a slot from 0 to 16383 and so gets in half the time.
        const std::uint64_t u64Slot = m_u64Random % m_u64LatencySeen;
        if (u64Slot < kMaxLatencySamples) m_grLatencyMs[u64Slot] = fMs;
    }
}

void StatsSampler::vSample() {
    m_table.role().vAssertHere();
    const auto tpNow = std::chrono::steady_clock::now();
    const double dSeconds = std::chrono::duration<double>(tpNow - m_tpSample).count();
    // No time passed means nothing to divide by; the previous rates then stand.
    if (dSeconds > 0.0) {
        const std::uint64_t u64Put = m_counters.u64FramesPut.load(std::memory_order_relaxed);
        const std::uint64_t u64Sent = m_counters.u64FramesSent.load(std::memory_order_relaxed);
        // The counters only grow, so a rate is the growth since the last sample over the measured
        // time: 1000 to 1030 in 1.0 s gives 30.
        m_dFpsIn = static_cast<double>(u64Put - m_u64PutSample) / dSeconds;
        m_dFpsOut = static_cast<double>(u64Sent - m_u64SentSample) / dSeconds;
        m_u64PutSample = u64Put;
        m_u64SentSample = u64Sent;
        const std::uint64_t u64Bytes = m_counters.u64BytesSent.load(std::memory_order_relaxed);
        m_dBytesOut = static_cast<double>(u64Bytes - m_u64BytesSample) / dSeconds;
        m_u64BytesSample = u64Bytes;
        for (const auto& p : m_table.grLive()) p->vSample(dSeconds);
    }
    // An interval without sent frames reports no latency instead of repeating an old one.
    m_optLatency.reset();
    if (!m_grLatencyMs.empty()) {
        auto& v = m_grLatencyMs;
        // The index is cut to a whole number: of 10 samples, 0.50 picks index 4 and 0.99 index 8;
        // a single sample serves both. Reordering the samples does no harm, as they are dropped
        // right after.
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
    // Reset together with the samples; a count left over would make late frames of the next
    // interval too unlikely to be kept.
    m_u64LatencySeen = 0;
    m_tpSample = tpNow;
    m_timerSample.expires_after(std::chrono::seconds(1));
    m_timerSample.async_wait([this](boost::system::error_code ec) {
        m_role.vAssertHere();
        if (!ec && !m_bStopping) vSample();
    });
}

std::string StatsSampler::strStats() {
    const auto tpNow = std::chrono::steady_clock::now();
    // Empty means never built, since a built text ends in a newline.
    if (m_strStats.empty() || tpNow - m_tpStats >= m_settings.msStatsCache) {
        // A name that is not UTF-8 must not make the figures fail.
        m_strStats = jStats().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        m_tpStats = tpNow;
    }
    return m_strStats;
}

nlohmann::json StatsSampler::jStats() const {
    m_table.role().vAssertHere();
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
    // At 40 ms between frames the one-second floor decides; at 500 ms a source stalls after 2.5 s.
    j[keys::kStalled] = i64Since > std::max<std::int64_t>(1000000000, 5 * m_stage.i64IntervalNs());
    j[keys::kLatencyMs] = {
        {keys::kP50, m_optLatency ? nlohmann::json(m_optLatency->first) : nlohmann::json()},
        {keys::kP99, m_optLatency ? nlohmann::json(m_optLatency->second) : nlohmann::json()}};
    j[keys::kConnections] = m_table.nSize();
    j[keys::kEncoderThreads] = m_stage.nThreads();
    j[keys::kEncodings] = m_stage.jEncodings();
    nlohmann::json jViewers = nlohmann::json::array();
    for (const auto& p : m_table.grLive()) {
        // Snapshot sessions pass this test too; connections still at their request count only in
        // the total above.
        if (p->bIsViewer()) jViewers.push_back(p->jStats());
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
        // The mean over all frames encoded so far, null before the first: 3e9 ns over 1000 frames
        // gives 3 ms.
        jH264[keys::kEncodeMs] =
            u64Frames == 0
                ? nlohmann::json()
                : nlohmann::json(static_cast<double>(u64Ns) / 1e6 / static_cast<double>(u64Frames));
        j[keys::kH264] = std::move(jH264);
    }
    return j;
}

}  // namespace tavrel::stream
