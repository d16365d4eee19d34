// The requests the model answers: one table (requests.cpp) naming each
// request, its argument and its handler; the handlers live by area in the
// files beside it. Everything here runs with the device locked.
#pragma once

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "../impl.h"

namespace v4l2model::req {

inline constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

// One request in flight.
struct Context {
    Device::Impl& m_dev;
    const Handle& m_handle;
    uint32_t m_u32Code;
    void* m_pArg;                          // a copy of the argument (see Device::Impl::nIoctl)
    Call& m_call;                          // the log entry, already holding what describe() read
    std::unique_lock<std::mutex>& m_lock;  // the device lock, for a handler that waits

    template <class T>
    T& arg() const {
        return *static_cast<T*>(m_pArg);
    }
    // Another descriptor owns the queue.
    bool bNotOwner() const { return m_dev.m_u64Owner != 0 && m_dev.m_u64Owner != m_handle.m_u64Id; }
};

// Copies the caller's side of a request into the log entry (fault filters read it too).
using Describe = void (*)(const void* arg, Call& c);
// 0 or an errno value.
using Handler = int (*)(Context& ctx);

// Request flags.
inline constexpr uint32_t kPrio = 1;        // refused (EBUSY) below the highest priority held
inline constexpr uint32_t kOut = 2;         // the answer is copied back (the code's read bit)
inline constexpr uint32_t kAlwaysCopy = 4;  // ... even when it fails (error_idx)

struct Request {
    uint32_t m_u32Code;
    const char* m_szName;
    uint32_t m_u32ArgSize;  // sizeof the argument, as the code's size bits say
    uint32_t m_u32In;       // bytes taken from the caller; the rest starts zeroed
    uint32_t m_u32Flags;
    Describe m_pfnDescribe;
    Handler m_pfnHandler;
};

inline constexpr size_t kMaxArgSize = 256;  // the largest argument (checked in the table)

// The table's row for a request code, nullptr for one the model does not know.
const Request* pFind(uint32_t code);

template <size_t N>
void copyStr(char (&dst)[N], const std::string& s) {
    const size_t n = std::min(N - 1, s.size());
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}
template <size_t N>
void copyStr(uint8_t (&dst)[N], const std::string& s) {
    const size_t n = std::min(N - 1, s.size());
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// --- input.cpp: identity, inputs and standards ------------------------------
int nQueryCap(Context& ctx);
int nGetPriority(Context& ctx);
void vDescribeSetPriority(const void* arg, Call& c);
int nSetPriority(Context& ctx);
void vDescribeIndexArg(const void* arg, Call& c);  // an int argument that is an index
int nGetInput(Context& ctx);
int nSetInput(Context& ctx);
void vDescribeEnumInput(const void* arg, Call& c);
int nEnumInput(Context& ctx);
void vDescribeEnumStd(const void* arg, Call& c);
int nEnumStd(Context& ctx);
int nGetStd(Context& ctx);
void vDescribeSetStd(const void* arg, Call& c);
int nSetStd(Context& ctx);

// --- formats.cpp ------------------------------------------------------------
void vDescribeEnumFmt(const void* arg, Call& c);
int nEnumFmt(Context& ctx);
void vDescribeGetFmt(const void* arg, Call& c);
void vDescribeSetFmt(const void* arg, Call& c);  // S_FMT and TRY_FMT
int nGetFmt(Context& ctx);
int nSetFmt(Context& ctx);
int nTryFmt(Context& ctx);
void vDescribeFrameSizes(const void* arg, Call& c);
int nEnumFrameSizes(Context& ctx);
void vDescribeFrameIntervals(const void* arg, Call& c);
int nEnumFrameIntervals(Context& ctx);
void vDescribeParm(const void* arg, Call& c);
int nGetParm(Context& ctx);
int nSetParm(Context& ctx);

// --- buffers.cpp: the queue -------------------------------------------------
void vDescribeReqBufs(const void* arg, Call& c);
int nReqBufs(Context& ctx);
void vDescribeBuffer(const void* arg, Call& c);
int nQueryBuf(Context& ctx);
int nQBuf(Context& ctx);
int nDQBuf(Context& ctx);
void vDescribeStreamType(const void* arg, Call& c);
int nStreamOn(Context& ctx);
int nStreamOff(Context& ctx);
void vDescribeCreateBufs(const void* arg, Call& c);
int nCreateBufs(Context& ctx);
void vDescribeExpBuf(const void* arg, Call& c);
int nExpBuf(Context& ctx);

// --- controls.cpp -----------------------------------------------------------
void vDescribeGetCtrl(const void* arg, Call& c);
void vDescribeSetCtrl(const void* arg, Call& c);
int nGetCtrl(Context& ctx);
int nSetCtrl(Context& ctx);
void vDescribeQueryCtrl(const void* arg, Call& c);
int nQueryCtrl(Context& ctx);
void vDescribeQueryExtCtrl(const void* arg, Call& c);
int nQueryExtCtrl(Context& ctx);
void vDescribeQueryMenu(const void* arg, Call& c);
int nQueryMenu(Context& ctx);
void vDescribeExtCtrls(const void* arg, Call& c);
int nGetExtCtrls(Context& ctx);
int nSetExtCtrls(Context& ctx);
int nTryExtCtrls(Context& ctx);

// --- selection.cpp: crop and selection --------------------------------------
void vDescribeCropCap(const void* arg, Call& c);
int nCropCap(Context& ctx);
void vDescribeGetCrop(const void* arg, Call& c);
void vDescribeSetCrop(const void* arg, Call& c);
int nGetCrop(Context& ctx);
int nSetCrop(Context& ctx);
void vDescribeGetSelection(const void* arg, Call& c);
void vDescribeSetSelection(const void* arg, Call& c);
int nGetSelection(Context& ctx);
int nSetSelection(Context& ctx);

// --- events.cpp -------------------------------------------------------------
void vDescribeSubscription(const void* arg, Call& c);
int nSubscribeEvent(Context& ctx);
int nUnsubscribeEvent(Context& ctx);
int nDQEvent(Context& ctx);

}  // namespace v4l2model::req
