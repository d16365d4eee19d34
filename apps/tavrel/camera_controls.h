// The camera's controls on the stream: each control the device offers a user becomes a
// property of the source "Vision"; a viewer's change is applied to the device, read back (the
// driver may clamp or round it) and the property shows what the device holds. Changes made
// elsewhere (another program on the same device) are picked up by a poll. The saved values
// live in a file of control names and values, applied at the next start before streaming.
//
// All of it runs on its own threads (the stream library's notifier, the poll), never on the
// capture or worker threads, and prints only on standard error: standard output is the
// diagnostics and the per-frame lines.
#pragma once

#include <cscore.h>
#include <cscore_cv.h>
#include <v4lcam.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The settings file: TAVREL_CONTROLS_FILE; else "controls" in $STATE_DIRECTORY (the systemd
// unit's StateDirectory=); else $XDG_STATE_HOME/tavrel/controls, else
// ~/.local/state/tavrel/controls. Empty when none can be named (no saving then).
std::string strControlsFile();

// The property names of a device's controls, in its order: the driver's name in lower case
// with '_' for the rest ("Horizontal Flip" -> "horizontal_flip"), a name that is taken already
// followed by the control's id.
std::vector<std::string> grControlNames(const std::vector<v4lControl>& grControls);

// Applies the saved values of strFile to the device at pszDevice, before the camera streams.
// A missing file is normal; a damaged one is one line and nothing is applied; each value the
// device refuses is one line.
void vRestoreControls(const char* pszDevice, const std::string& strFile);

// What a settings file holds; false when it is damaged (strWhy says where).
bool bParseControls(const std::string& strText, std::vector<std::pair<std::string, int>>& grOut,
                    std::string& strWhy);

class camControls {
public:
    camControls(v4lcam& cam, std::string strFile);
    // Stops the poll and the listener (a change being applied is finished first).
    ~camControls();
    camControls(const camControls&) = delete;
    camControls& operator=(const camControls&) = delete;

    // Publishes the controls on the source (once; later calls do nothing).
    void vPublish(cs::CvSource& source);

    // Writes the current values to the settings file: temporary file, fsync, rename, fsync of
    // the directory. Empty on success, else what went wrong.
    std::string strSave();

private:
    struct boundCtrl {
        v4lControl m_ctl;
        std::string m_strName;
        cs::VideoProperty m_prop;
        int m_nValue = 0;  // what the device held when last read
    };

    void vOnEvent(const cs::VideoEvent& event);
    void vPollLoop();

    // The save hook the source keeps may be called after this object is gone: it goes through
    // this gate, which the destructor closes.
    struct saveGate {
        std::mutex m_mtx;
        camControls* m_pOwner = nullptr;
    };

    v4lcam& m_cam;  // borrowed; outlives this object
    const std::shared_ptr<saveGate> m_pGate = std::make_shared<saveGate>();
    const std::string m_strFile;
    std::mutex m_mtx;                  // guards everything below
    std::vector<boundCtrl> m_grBound;  // read at construction, published with vPublish
    int m_nSource = 0;                 // the source's handle once published
    bool m_bStopping = false;
    std::condition_variable m_cvStop;
    std::thread m_thPoll;
    cs::VideoListener m_listener;  // last: goes first, while everything it uses is there
};
