#include "source.h"

#include <mutex>
#include <set>

namespace tavrel::stream {

namespace {

std::mutex g_mtxSlots;
std::set<int> g_grSlots;  // guarded by g_mtxSlots

}  // namespace

Source::PortSlot::PortSlot() {
    std::lock_guard lk(g_mtxSlots);
    int n = 0;
    while (g_grSlots.count(n) != 0) ++n;
    g_grSlots.insert(n);
    m_nIndex = n;
}

Source::PortSlot::~PortSlot() {
    std::lock_guard lk(g_mtxSlots);
    g_grSlots.erase(m_nIndex);
}

Source::Source(Settings settings)
    : m_settings(std::move(settings)), m_stage(m_settings, m_counters) {
    const int nPort = m_settings.nBasePort == 0 ? 0 : m_settings.nBasePort + m_slot.nIndex();
    m_pServer = std::make_unique<Server>(m_settings, nPort, m_stage, m_counters,
                                         m_settings.bH264() ? &m_h264Counters : nullptr);
    if (m_settings.bH264()) {
        m_pH264 = std::make_unique<H264Output>(m_settings, m_stage, m_h264Counters);
    }
    m_stage.vStart([pServer = m_pServer.get()](EncodingKey key) { pServer->vPostReady(key); });
}

Source::~Source() {
    m_pH264.reset();
    m_stage.vStop();
    m_pServer.reset();
}

}  // namespace tavrel::stream
