/*
 * Checks each dequeued V4L2 buffer against a set of rules and against the buffer before it. A
 * failed check adds a message and the checking goes on, so one call can report several problems.
 * The last sequence number and timestamp are kept between calls, so buffers must be passed in the
 * order they were dequeued.
 */
#include "testsupport/buffer_check.h"

#include <cstdarg>
#include <cstdio>

namespace tavrel::test {
namespace {

class Problems {
public:
    // The format attribute counts the hidden this as argument 1, which makes pszFmt the third.
    // Messages are cut at 255 characters.
    void vCheck(bool bOk, const char* pszFmt, ...) __attribute__((format(printf, 3, 4))) {
        if (bOk) return;
        char buf[256];
        va_list ap;
        va_start(ap, pszFmt);
        vsnprintf(buf, sizeof buf, pszFmt, ap);
        va_end(ap);
        m_gr.emplace_back(buf);
    }
    std::vector<std::string> m_gr;
};

}  // namespace

std::vector<std::string> BufferChecker::grCheck(const v4l2_buffer& b) {
    ++m_nFrames;
    Problems p;
    const BufferRules& r = m_rules;
    p.vCheck(b.index < r.u32Count, "index %u not granted (%u buffers)", b.index, r.u32Count);
    p.vCheck(b.type == r.u32Type, "type %u, want %u", b.type, r.u32Type);
    p.vCheck(b.memory == r.u32Memory, "memory %u, want %u", b.memory, r.u32Memory);
    p.vCheck(b.field == r.u32Field, "field %u, want %u", b.field, r.u32Field);
    p.vCheck(b.bytesused <= b.length, "bytesused %u > length %u", b.bytesused, b.length);
    if (r.optBytesUsed)
        p.vCheck(b.bytesused == *r.optBytesUsed, "bytesused %u, image %u", b.bytesused,
                 *r.optBytesUsed);

    p.vCheck(!(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)),
             "flags %08x: a dequeued buffer is neither queued nor done", b.flags);
    const bool bMmap = r.u32Memory == V4L2_MEMORY_MMAP;
    // The two negations turn both sides into bools: the flag must be set exactly when the memory
    // type is MMAP.
    p.vCheck(!(b.flags & V4L2_BUF_FLAG_MAPPED) == !bMmap, "flags %08x: mapped flag %s", b.flags,
             bMmap ? "missing on a mapped buffer" : "on a user-pointer buffer");
    p.vCheck(!(b.flags & V4L2_BUF_FLAG_ERROR), "flags %08x carry an error", b.flags);
    p.vCheck((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC,
             "flags %08x: timestamp not monotonic", b.flags);

    // The index is tested again because the check above only records a bad one and does not stop
    // it from reaching slotOf.
    if (b.index < r.u32Count && r.slotOf) {
        if (const auto slot = r.slotOf(b.index)) {
            p.vCheck(b.length == slot->nSize, "length %u, slot %u holds %zu", b.length, b.index,
                     slot->nSize);
            if (r.u32Memory == V4L2_MEMORY_USERPTR)
                p.vCheck(b.m.userptr == reinterpret_cast<unsigned long>(slot->pMem),
                         "userptr %lx is not slot %u's memory %p", b.m.userptr, b.index,
                         slot->pMem);
        }
    }

    const long long llUs = b.timestamp.tv_sec * 1000000LL + b.timestamp.tv_usec;
    p.vCheck(llUs != 0, "timestamp unset");
    if (m_nFrames == 1) {
        m_u32FirstSeq = b.sequence;
        m_u32FirstFlags = b.flags;
    } else {
        // Strict order rejects a repeated sequence number or timestamp, the other mode only a step
        // back. Repeats are counted in both.
        if (r.bStrictOrder) {
            p.vCheck(b.sequence > m_u32LastSeq, "sequence %u after %u", b.sequence, m_u32LastSeq);
            p.vCheck(llUs > m_llLastUs, "timestamp %lld us after %lld us", llUs, m_llLastUs);
        } else {
            p.vCheck(b.sequence >= m_u32LastSeq, "sequence %u after %u", b.sequence, m_u32LastSeq);
            p.vCheck(llUs >= m_llLastUs, "timestamp %lld us after %lld us", llUs, m_llLastUs);
        }
        if (b.sequence == m_u32LastSeq) ++m_nRepeats;
    }
    // Stored even after a failed check, so one bad step is reported once: for 5, 3, 4 only the 3
    // is a problem.
    m_u32LastSeq = b.sequence;
    m_llLastUs = llUs;

    for (const auto& str : p.m_gr)
        m_grProblems.push_back("frame " + std::to_string(m_nFrames) + ": " + str);
    return p.m_gr;
}

}  // namespace tavrel::test
