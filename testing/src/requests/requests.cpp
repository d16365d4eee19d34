// The table of requests: code, name, argument, how the log describes the
// caller's side, and the handler.
#include "requests.h"

#include <cstdio>

namespace v4l2model {

namespace req {

namespace {

// The request code is a template parameter, not a function argument, so that the size check below
// can run while compiling.
template <unsigned long C, class T>
constexpr Request row(const char* name, Describe describe, Handler handler) {
    // The request number carries its argument's size, so a row with the wrong struct stops the
    // build. Only sizes are compared: v4l2_control and v4l2_std_id are both 8 bytes, and swapping
    // them would pass.
    static_assert(_IOC_SIZE(C) == sizeof(T), "argument type does not match the request code");
    // describe may be null, as in the rows for VIDIOC_QUERYCAP, VIDIOC_G_INPUT and VIDIOC_G_STD,
    // so test it before calling.
    return Request{code(C), name, static_cast<uint32_t>(sizeof(T)), describe, handler};
}

// #x takes the argument before it is expanded, so the name is the text "VIDIOC_QBUF" while row<>
// gets the number.
#define V4L2MODEL_REQUEST(x, T, describe, handler) row<x, T>(#x, describe, handler)

// The per-frame requests first: the lookup is a scan.
constexpr Request kRequests[] = {
    V4L2MODEL_REQUEST(VIDIOC_QBUF, v4l2_buffer, vDescribeBuffer, nQBuf),
    V4L2MODEL_REQUEST(VIDIOC_DQBUF, v4l2_buffer, vDescribeBuffer, nDQBuf),
    V4L2MODEL_REQUEST(VIDIOC_QUERYCAP, v4l2_capability, nullptr, nQueryCap),
    V4L2MODEL_REQUEST(VIDIOC_ENUM_FMT, v4l2_fmtdesc, vDescribeEnumFmt, nEnumFmt),
    V4L2MODEL_REQUEST(VIDIOC_G_FMT, v4l2_format, vDescribeGetFmt, nGetFmt),
    V4L2MODEL_REQUEST(VIDIOC_S_FMT, v4l2_format, vDescribeSetFmt, nSetFmt),
    V4L2MODEL_REQUEST(VIDIOC_TRY_FMT, v4l2_format, vDescribeSetFmt, nTryFmt),
    V4L2MODEL_REQUEST(VIDIOC_REQBUFS, v4l2_requestbuffers, vDescribeReqBufs, nReqBufs),
    V4L2MODEL_REQUEST(VIDIOC_QUERYBUF, v4l2_buffer, vDescribeBuffer, nQueryBuf),
    V4L2MODEL_REQUEST(VIDIOC_STREAMON, int, vDescribeStreamType, nStreamOn),
    V4L2MODEL_REQUEST(VIDIOC_STREAMOFF, int, vDescribeStreamType, nStreamOff),
    V4L2MODEL_REQUEST(VIDIOC_G_CTRL, v4l2_control, vDescribeGetCtrl, nGetCtrl),
    V4L2MODEL_REQUEST(VIDIOC_S_CTRL, v4l2_control, vDescribeSetCtrl, nSetCtrl),
    V4L2MODEL_REQUEST(VIDIOC_QUERYCTRL, v4l2_queryctrl, vDescribeQueryCtrl, nQueryCtrl),
    V4L2MODEL_REQUEST(VIDIOC_QUERY_EXT_CTRL, v4l2_query_ext_ctrl, vDescribeQueryExtCtrl,
                      nQueryExtCtrl),
    V4L2MODEL_REQUEST(VIDIOC_QUERYMENU, v4l2_querymenu, vDescribeQueryMenu, nQueryMenu),
    V4L2MODEL_REQUEST(VIDIOC_G_INPUT, int, nullptr, nGetInput),
    V4L2MODEL_REQUEST(VIDIOC_S_INPUT, int, vDescribeIndexArg, nSetInput),
    V4L2MODEL_REQUEST(VIDIOC_ENUMINPUT, v4l2_input, vDescribeEnumInput, nEnumInput),
    V4L2MODEL_REQUEST(VIDIOC_ENUMSTD, v4l2_standard, vDescribeEnumStd, nEnumStd),
    V4L2MODEL_REQUEST(VIDIOC_G_STD, v4l2_std_id, nullptr, nGetStd),
    V4L2MODEL_REQUEST(VIDIOC_S_STD, v4l2_std_id, vDescribeSetStd, nSetStd),
    V4L2MODEL_REQUEST(VIDIOC_CROPCAP, v4l2_cropcap, vDescribeCropCap, nCropCap),
    V4L2MODEL_REQUEST(VIDIOC_G_CROP, v4l2_crop, vDescribeGetCrop, nGetCrop),
    V4L2MODEL_REQUEST(VIDIOC_S_CROP, v4l2_crop, vDescribeSetCrop, nSetCrop),
    V4L2MODEL_REQUEST(VIDIOC_G_SELECTION, v4l2_selection, vDescribeGetSelection, nGetSelection),
    V4L2MODEL_REQUEST(VIDIOC_S_SELECTION, v4l2_selection, vDescribeSetSelection, nSetSelection),
    V4L2MODEL_REQUEST(VIDIOC_ENUM_FRAMESIZES, v4l2_frmsizeenum, vDescribeFrameSizes,
                      nEnumFrameSizes),
};

#undef V4L2MODEL_REQUEST

// The calls that are not ioctls.
constexpr struct {
    // Shares one number space with the ioctl codes. requestName searches these first, so a value
    // equal to an ioctl's code would hide that ioctl's name.
    uint32_t m_u32Code;
    const char* m_szName;
} kCalls[] = {{kOpen, "open"}, {kClose, "close"}, {kMmap, "mmap"}, {kMunmap, "munmap"}};

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and nobody frees
// it. The entries of kCalls are not searched.
const Request* pFind(uint32_t c) {
    for (const Request& r : kRequests)
        if (r.m_u32Code == c) return &r;
    return nullptr;
}

}  // namespace req

// Gives a name for every value: calls, then ioctls, then the number in hex.
std::string requestName(uint32_t request) {
    for (const auto& k : req::kCalls)
        if (k.m_u32Code == request) return k.m_szName;
    if (const req::Request* r = req::pFind(request)) return r->m_szName;
    // "0x", eight digits and the terminator take 11 bytes; 0x1234 becomes "0x00001234".
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", request);
    return buf;
}

// The whole name must match, case included. The hex form requestName gives for an unknown code is
// not read back: it yields nullopt.
std::optional<uint32_t> requestCode(std::string_view name) {
    for (const auto& k : req::kCalls)
        if (name == k.m_szName) return k.m_u32Code;
    for (const req::Request& r : req::kRequests)
        if (name == r.m_szName) return r.m_u32Code;
    return std::nullopt;
}

}  // namespace v4l2model
