// The checks v4l2-compliance makes on every dequeued buffer, for the unit
// tests on the driver model and the probe on the real kernel alike. It
// reports in words rather than through a test framework, as the probe runs in
// a guest without one.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test {

// Where the owner of the queue keeps one buffer.
struct BufferSlot {
    const void* pMem = nullptr;
    size_t nSize = 0;
};

// What every dequeued buffer must match, from the owner's side of the queue.
struct BufferRules {
    uint32_t u32Count = 0;  // buffers granted by REQBUFS
    uint32_t u32Memory = V4L2_MEMORY_MMAP;
    uint32_t u32Type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    uint32_t u32Field = V4L2_FIELD_NONE;
    std::optional<uint32_t> optBytesUsed;  // the payload, when the format fixes it
    // A driver whose sequence follows elapsed time (vivid) may repeat a
    // number after a late tick; never going back is the general rule.
    bool bStrictOrder = false;  // sequence and timestamp strictly increase
    // The owner's record of slot i (length, and user pointer for USERPTR);
    // unset: not compared.
    std::function<std::optional<BufferSlot>(uint32_t)> slotOf;
};

class BufferChecker {
public:
    explicit BufferChecker(BufferRules rules) : m_rules(std::move(rules)) {}

    // The problems of one dequeued buffer; empty when it passes. Order is
    // checked against the buffers checked before.
    std::vector<std::string> grCheck(const v4l2_buffer& b);

    int nFrames() const { return m_nFrames; }
    uint32_t u32FirstSeq() const { return m_u32FirstSeq; }
    uint32_t u32LastSeq() const { return m_u32LastSeq; }
    uint32_t u32FirstFlags() const { return m_u32FirstFlags; }
    int nRepeats() const { return m_nRepeats; }  // sequence numbers seen twice in a row
    // Every problem so far, each with its frame number.
    const std::vector<std::string>& grProblems() const { return m_grProblems; }

private:
    BufferRules m_rules;
    int m_nFrames = 0;
    uint32_t m_u32FirstSeq = 0;
    uint32_t m_u32LastSeq = 0;
    uint32_t m_u32FirstFlags = 0;
    int m_nRepeats = 0;
    long long m_llLastUs = 0;
    std::vector<std::string> m_grProblems;
};

}  // namespace tavrel::test
