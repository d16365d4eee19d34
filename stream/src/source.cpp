#include "source.h"

#include <cstdio>

namespace tavrel::stream {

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
      m_hub(m_settings.strName),
      m_stage(m_settings, m_counters) {
    const int nPort = m_settings.nBasePort == 0 ? 0 : m_settings.nBasePort + m_slot.nIndex();
    m_pServer = std::make_unique<Server>(m_settings, nPort, m_stage, m_counters, m_hub,
                                         m_settings.bH264() ? &m_h264Counters : nullptr);
    if (m_settings.bH264()) {
        m_pH264 = std::make_unique<H264Output>(m_settings, m_stage, m_h264Counters);
    }
    m_stage.vStart([pServer = m_pServer.get()](EncodingKey key) { pServer->vPostReady(key); });
}

Source::~Source() {
    m_pH264.reset();
    m_stage.vStop();
    m_hub.vStop();
    m_pServer.reset();
}

}  // namespace tavrel::stream
