// What the virtual camera reads from its environment at load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "v4l2model/v4l2model.h"

namespace tavrel::vcam {

// One request answered late: the driver model answers it, then `ms` pass
// before the caller sees the answer (a slow driver).
struct Delay {
    uint32_t m_u32Request = 0;
    uint32_t m_u32Ms = 0;
};

struct Settings {
    std::string m_strPath = "/dev/video0";
    // Frames per second; unset: the device's own rate (S_PARM; 60 at first).
    std::optional<double> m_dFps;
    std::string m_strSource;            // a recording to play instead of the scene (replay.h)
    bool m_bAbsent = false;             // open() of the path fails with ENOENT
    uint64_t m_u64StallAfter = 0;       // the sensor goes quiet after this many frames (0: never)
    uint64_t m_u64DisconnectAfter = 0;  // the device is unplugged after this many frames (0: never)
    std::vector<v4l2model::Fault> m_grFaults;
    std::vector<Delay> m_grDelays;
    // The state file shared with every process using the device (empty: this
    // process's own device).
    std::string m_strState;
};

// Whether the camera shares its state with other processes unless
// TAVREL_VCAM_STATE says otherwise: the preloaded library does, a camera
// linked into a test keeps its own (preloaded.cpp, linked.cpp).
bool sharedByDefault();

// Reads the TAVREL_VCAM_* variables (see README.md). A value that does not
// parse is reported on stderr and ignored.
Settings settingsFromEnvironment();

// "VIDIOC_DQBUF", "DQBUF", "dqbuf", "open", "mmap" -> the model's request code.
std::optional<uint32_t> requestCode(const std::string& name);
// "EIO", "eio" or a number.
std::optional<int> errnoValue(const std::string& name);
// One TAVREL_VCAM_FAULTS item: REQUEST[:ERRNO][:after=N][:times=N][:index=N][:id=N].
std::optional<v4l2model::Fault> parseFault(const std::string& item);

}  // namespace tavrel::vcam
