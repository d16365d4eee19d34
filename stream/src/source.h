// One published video source: its settings, figures, encoder stage and HTTP server, each the
// owner of its own part.
#pragma once

#include <memory>
#include <opencv2/core/mat.hpp>

#include "encoder.h"
#include "figures.h"
#include "h264_output.h"
#include "port_slot.h"
#include "property_hub.h"
#include "server.h"
#include "settings.h"

namespace tavrel::stream {

class Source {
public:
    explicit Source(Settings settings);
    // Stops the H.264 output and the encoders first (they post to the server), then the notifier
    // of the properties (it posts answers too), then the server and its sessions (their leases
    // go back to the stage), then the stage.
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void vPutFrame(const cv::Mat& image) { m_stage.vPutFrame(image); }

    int nPort() const { return m_pServer->nPort(); }
    const Settings& settings() const { return m_settings; }
    PropertyHub& hub() { return m_hub; }

private:
    const PortSlot m_slot;
    const Settings m_settings;  // with this source's own ports
    Counters m_counters;
    PropertyHub m_hub;
    H264Counters m_h264Counters;
    EncoderStage m_stage;
    std::unique_ptr<Server> m_pServer;
    std::unique_ptr<H264Output> m_pH264;  // only when TAVREL_H264_RTP is set
};

}  // namespace tavrel::stream
