#include "source.h"

#include <cstdio>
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

namespace {

// The k-th live source sends its H.264 two ports further than the one before it (RTP and RTCP
// each); past the last port it has none.
Settings settingsForSlot(Settings settings, int nSlot) {
    if (settings.bH264() && nSlot > 0) {
        const int nPort = settings.nH264Port + 2 * nSlot;
        if (nPort + 1 > 65535) {
            std::fprintf(stderr, "stream: no H.264 output for \"%s\": port %d is out of range\n",
                         settings.strName.c_str(), nPort);
            settings.strH264Host.clear();
        } else {
            settings.nH264Port = nPort;
        }
    }
    return settings;
}

}  // namespace

Source::Source(Settings settings)
    : m_settings(settingsForSlot(std::move(settings), m_slot.nIndex())),
      m_stage(m_settings, m_counters) {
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
