// The layout of a device's state file (shared.h). Nothing in it is trusted:
// every read is checked against the device that reads it, and the locks are
// the kernel's (open-file locks on two bytes of the file), not words in it.
#pragma once

#include <linux/videodev2.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace v4l2model::statefile {

inline constexpr uint32_t kMagic = 0x53434d56;  // "VMCS"
inline constexpr uint32_t kLayout = 3;
inline constexpr size_t kMaxControls = 64;

// Open-file locks: held by the queue's owner for as long as it owns it (the
// kernel drops it however the process ends), and around every request that
// reads and writes the record.
inline constexpr off_t kOwnerByte = 0;
inline constexpr off_t kLockByte = 1;

struct Control {
    uint32_t m_u32Id;
    uint32_t m_u32Reserved;
    int64_t m_i64Value;
};

struct Record {
    uint32_t m_u32Magic;
    uint32_t m_u32Layout;
    uint64_t m_u64Size;        // sizeof(Record)
    uint64_t m_u64Device;      // what the device is made of (formats, sizes, controls)
    uint64_t m_u64Generation;  // bumps on every change
    uint32_t m_u32ControlCount;
    uint32_t m_u32Reserved;
    v4l2_pix_format m_fmt;
    v4l2_rect m_rectCrop;
    v4l2_fract m_fractInterval;
    Control m_grControls[kMaxControls];
};

}  // namespace v4l2model::statefile
