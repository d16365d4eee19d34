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
    : m_settings(std::move(settings)), m_hub(m_settings.strName), m_stage(m_settings, m_counters) {
    const int nPort = m_settings.nBasePort == 0 ? 0 : m_settings.nBasePort + m_slot.nIndex();
    m_pServer = std::make_unique<Server>(m_settings, nPort, m_stage, m_counters, m_hub);
    m_stage.vStart([pServer = m_pServer.get()](EncodingKey key) { pServer->vPostReady(key); });
}

Source::~Source() {
    m_stage.vStop();
    m_hub.vStop();
    m_pServer.reset();
}

}  // namespace tavrel::stream
