// The table of requests: code, name, argument, how the log describes the
// caller's side, and the handler.
#include "requests.h"

#include <cstddef>
#include <cstdio>

namespace v4l2model {

namespace req {

namespace {

// Builds the constant table that ties each request code to its name, argument size, flags,
// describe function and handler, and searches it by code or by name. row() works out the sizes and
// the copy-back flag from the request code at compile time, and the two macros supply the name
// text and the field offsets. The non-ioctl calls have a small table of their own, which only the
// name functions use. Passing kWhole as `in` means the full argument, whatever its size.
constexpr uint32_t kWhole = UINT32_MAX;

// `in`: how much of the argument the caller supplies (kWhole, or up to the
// end of a field): the core zeroes the rest before the driver sees it, so
// reserved fields and fields that are only answered start at zero.
template <unsigned long C, class T>
constexpr Request row(const char* name, uint32_t in, uint32_t flags, Describe describe,
                      Handler handler) {
    // The request code itself encodes the size of its argument, so a row naming the wrong type
    // stops the build instead of copying the wrong number of bytes.
    static_assert(_IOC_SIZE(C) == sizeof(T), "argument type does not match the request code");
    // An argument larger than kMaxArgSize also stops the build; the constant has to grow before
    // such a request can be added.
    static_assert(sizeof(T) <= kMaxArgSize);
    // The direction bits are seen from the caller: write means it passes data in, read means it
    // gets data back. Many requests have both.
    const bool write = (_IOC_DIR(C) & _IOC_WRITE) != 0;
    const bool read = (_IOC_DIR(C) & _IOC_READ) != 0;
    const uint32_t size = static_cast<uint32_t>(sizeof(T));
    // std::min turns kWhole into the real size: the 8 bytes of v4l2_control give 8. A code without
    // the write bit takes nothing from the caller, whatever `in` says. kOut is never given by hand
    // but follows the read bit, so VIDIOC_STREAMON, which only passes data in, has no copy back.
    // The flags argument is for what the code cannot tell: kPrio and kAlwaysCopy.
    return Request{
        code(C),  name,   size, write ? std::min(in, size) : 0, flags | (read ? kOut : 0),
        describe, handler};
}

// #x uses the macro argument as written, so the name is "VIDIOC_QBUF" and not the expression it
// expands to. requestCode depends on this spelling.
#define V4L2MODEL_REQUEST(x, T, in, flags, describe, handler) \
    row<x, T>(#x, in, flags, describe, handler)
// Gives the byte count up to and including the field. For v4l2_fmtdesc up to type that is offset 4
// plus size 4, so 8 bytes: the index and the type. Choosing too early a field would make the
// handler see zero for something the caller did send.
#define V4L2MODEL_UPTO(T, field) static_cast<uint32_t>(offsetof(T, field) + sizeof(T::field))

// The per-frame requests first: the lookup is a scan. Priority and the
// fields taken from the caller as the V4L2 core has them.
constexpr Request kRequests[] = {
    V4L2MODEL_REQUEST(VIDIOC_QBUF, v4l2_buffer, kWhole, 0, vDescribeBuffer, nQBuf),
    V4L2MODEL_REQUEST(VIDIOC_DQBUF, v4l2_buffer, kWhole, 0, vDescribeBuffer, nDQBuf),
    V4L2MODEL_REQUEST(VIDIOC_QUERYCAP, v4l2_capability, 0, 0, nullptr, nQueryCap),
    V4L2MODEL_REQUEST(VIDIOC_G_PRIORITY, uint32_t, 0, 0, nullptr, nGetPriority),
    V4L2MODEL_REQUEST(VIDIOC_S_PRIORITY, uint32_t, kWhole, kPrio, vDescribeSetPriority,
                      nSetPriority),
    V4L2MODEL_REQUEST(VIDIOC_ENUM_FMT, v4l2_fmtdesc, V4L2MODEL_UPTO(v4l2_fmtdesc, type), 0,
                      vDescribeEnumFmt, nEnumFmt),
    V4L2MODEL_REQUEST(VIDIOC_G_FMT, v4l2_format, V4L2MODEL_UPTO(v4l2_format, type), 0,
                      vDescribeGetFmt, nGetFmt),
    V4L2MODEL_REQUEST(VIDIOC_S_FMT, v4l2_format, kWhole, kPrio, vDescribeSetFmt, nSetFmt),
    V4L2MODEL_REQUEST(VIDIOC_TRY_FMT, v4l2_format, kWhole, 0, vDescribeSetFmt, nTryFmt),
    V4L2MODEL_REQUEST(VIDIOC_ENUM_FRAMESIZES, v4l2_frmsizeenum,
                      V4L2MODEL_UPTO(v4l2_frmsizeenum, pixel_format), 0, vDescribeFrameSizes,
                      nEnumFrameSizes),
    V4L2MODEL_REQUEST(VIDIOC_ENUM_FRAMEINTERVALS, v4l2_frmivalenum,
                      V4L2MODEL_UPTO(v4l2_frmivalenum, height), 0, vDescribeFrameIntervals,
                      nEnumFrameIntervals),
    V4L2MODEL_REQUEST(VIDIOC_G_PARM, v4l2_streamparm, V4L2MODEL_UPTO(v4l2_streamparm, type), 0,
                      vDescribeParm, nGetParm),
    V4L2MODEL_REQUEST(VIDIOC_S_PARM, v4l2_streamparm, kWhole, kPrio, vDescribeParm, nSetParm),
    V4L2MODEL_REQUEST(VIDIOC_REQBUFS, v4l2_requestbuffers,
                      V4L2MODEL_UPTO(v4l2_requestbuffers, memory), kPrio, vDescribeReqBufs,
                      nReqBufs),
    V4L2MODEL_REQUEST(VIDIOC_CREATE_BUFS, v4l2_create_buffers,
                      V4L2MODEL_UPTO(v4l2_create_buffers, flags), kPrio, vDescribeCreateBufs,
                      nCreateBufs),
    V4L2MODEL_REQUEST(VIDIOC_QUERYBUF, v4l2_buffer, V4L2MODEL_UPTO(v4l2_buffer, length), 0,
                      vDescribeBuffer, nQueryBuf),
    V4L2MODEL_REQUEST(VIDIOC_EXPBUF, v4l2_exportbuffer, V4L2MODEL_UPTO(v4l2_exportbuffer, flags), 0,
                      vDescribeExpBuf, nExpBuf),
    V4L2MODEL_REQUEST(VIDIOC_STREAMON, int, kWhole, kPrio, vDescribeStreamType, nStreamOn),
    V4L2MODEL_REQUEST(VIDIOC_STREAMOFF, int, kWhole, kPrio, vDescribeStreamType, nStreamOff),
    V4L2MODEL_REQUEST(VIDIOC_G_CTRL, v4l2_control, kWhole, 0, vDescribeGetCtrl, nGetCtrl),
    V4L2MODEL_REQUEST(VIDIOC_S_CTRL, v4l2_control, kWhole, kPrio, vDescribeSetCtrl, nSetCtrl),
    V4L2MODEL_REQUEST(VIDIOC_G_EXT_CTRLS, v4l2_ext_controls, kWhole, kAlwaysCopy, vDescribeExtCtrls,
                      nGetExtCtrls),
    V4L2MODEL_REQUEST(VIDIOC_S_EXT_CTRLS, v4l2_ext_controls, kWhole, kPrio | kAlwaysCopy,
                      vDescribeExtCtrls, nSetExtCtrls),
    V4L2MODEL_REQUEST(VIDIOC_TRY_EXT_CTRLS, v4l2_ext_controls, kWhole, kAlwaysCopy,
                      vDescribeExtCtrls, nTryExtCtrls),
    V4L2MODEL_REQUEST(VIDIOC_QUERYCTRL, v4l2_queryctrl, V4L2MODEL_UPTO(v4l2_queryctrl, id), 0,
                      vDescribeQueryCtrl, nQueryCtrl),
    V4L2MODEL_REQUEST(VIDIOC_QUERY_EXT_CTRL, v4l2_query_ext_ctrl,
                      V4L2MODEL_UPTO(v4l2_query_ext_ctrl, id), 0, vDescribeQueryExtCtrl,
                      nQueryExtCtrl),
    V4L2MODEL_REQUEST(VIDIOC_QUERYMENU, v4l2_querymenu, V4L2MODEL_UPTO(v4l2_querymenu, index), 0,
                      vDescribeQueryMenu, nQueryMenu),
    V4L2MODEL_REQUEST(VIDIOC_SUBSCRIBE_EVENT, v4l2_event_subscription, kWhole, 0,
                      vDescribeSubscription, nSubscribeEvent),
    V4L2MODEL_REQUEST(VIDIOC_UNSUBSCRIBE_EVENT, v4l2_event_subscription, kWhole, 0,
                      vDescribeSubscription, nUnsubscribeEvent),
    V4L2MODEL_REQUEST(VIDIOC_DQEVENT, v4l2_event, 0, 0, nullptr, nDQEvent),
    V4L2MODEL_REQUEST(VIDIOC_G_INPUT, int, 0, 0, nullptr, nGetInput),
    V4L2MODEL_REQUEST(VIDIOC_S_INPUT, int, kWhole, kPrio, vDescribeIndexArg, nSetInput),
    V4L2MODEL_REQUEST(VIDIOC_ENUMINPUT, v4l2_input, V4L2MODEL_UPTO(v4l2_input, index), 0,
                      vDescribeEnumInput, nEnumInput),
    V4L2MODEL_REQUEST(VIDIOC_ENUMSTD, v4l2_standard, V4L2MODEL_UPTO(v4l2_standard, index), 0,
                      vDescribeEnumStd, nEnumStd),
    V4L2MODEL_REQUEST(VIDIOC_G_STD, v4l2_std_id, 0, 0, nullptr, nGetStd),
    V4L2MODEL_REQUEST(VIDIOC_S_STD, v4l2_std_id, kWhole, kPrio, vDescribeSetStd, nSetStd),
    V4L2MODEL_REQUEST(VIDIOC_CROPCAP, v4l2_cropcap, V4L2MODEL_UPTO(v4l2_cropcap, type), 0,
                      vDescribeCropCap, nCropCap),
    V4L2MODEL_REQUEST(VIDIOC_G_CROP, v4l2_crop, V4L2MODEL_UPTO(v4l2_crop, type), 0,
                      vDescribeGetCrop, nGetCrop),
    V4L2MODEL_REQUEST(VIDIOC_S_CROP, v4l2_crop, kWhole, kPrio, vDescribeSetCrop, nSetCrop),
    V4L2MODEL_REQUEST(VIDIOC_G_SELECTION, v4l2_selection, V4L2MODEL_UPTO(v4l2_selection, r), 0,
                      vDescribeGetSelection, nGetSelection),
    V4L2MODEL_REQUEST(VIDIOC_S_SELECTION, v4l2_selection, V4L2MODEL_UPTO(v4l2_selection, r), kPrio,
                      vDescribeSetSelection, nSetSelection),
};

#undef V4L2MODEL_REQUEST
#undef V4L2MODEL_UPTO

// The calls that are not ioctls.
constexpr struct {
    // These codes share one number space with the ioctl codes in requestName, which looks here
    // first, so they must not equal any request in the table.
    uint32_t m_u32Code;
    const char* m_szName;
} kCalls[] = {{kOpen, "open"}, {kClose, "close"}, {kMmap, "mmap"}, {kMunmap, "munmap"}};

}  // namespace

// Scans from the top and returns the first match, so a second row with the same code would never
// be reached; otherwise the order of rows affects only speed. The pointer leads into the constant
// table and stays valid for the whole run. An unknown code gives nullptr, which the caller has to
// test.
const Request* pFind(uint32_t c) {
    for (const Request& r : kRequests)
        if (r.m_u32Code == c) return &r;
    return nullptr;
}

}  // namespace req

// Always yields some text: the name of a call, then that of a request, and for an unknown code its
// hexadecimal value.
std::string requestName(uint32_t request) {
    for (const auto& k : req::kCalls)
        if (k.m_u32Code == request) return k.m_szName;
    if (const req::Request* r = req::pFind(request)) return r->m_szName;
    // The text is always "0x" and eight digits, 11 bytes with the terminator, so it fits. Code
    // 0x1234 comes out as 0x00001234.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", request);
    return buf;
}

// The reverse of requestName for known names. The match is exact, including case and the VIDIOC_
// prefix. The hexadecimal text that requestName makes for an unknown code is not parsed back and
// gives nullopt.
std::optional<uint32_t> requestCode(std::string_view name) {
    for (const auto& k : req::kCalls)
        if (name == k.m_szName) return k.m_u32Code;
    for (const req::Request& r : req::kRequests)
        if (name == r.m_szName) return r.m_u32Code;
    return std::nullopt;
}

}  // namespace v4l2model
