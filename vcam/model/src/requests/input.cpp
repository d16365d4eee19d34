// Identity, the single input and its analogue standards.
#include "requests.h"

namespace v4l2model::req {

int nQueryCap(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    auto& cap = ctx.arg<v4l2_capability>();
    std::memset(&cap, 0, sizeof cap);
    copyStr(cap.driver, cfg.driver);
    copyStr(cap.card, cfg.card);
    copyStr(cap.bus_info, cfg.busInfo);
    cap.version = cfg.version;
    cap.capabilities = cfg.capabilities;
    cap.device_caps = cfg.deviceCaps;
    return 0;
}

int nGetPriority(Context& ctx) {
    ctx.arg<uint32_t>() = ctx.m_dev.u32MaxPriority();
    return 0;
}

void vDescribeSetPriority(const void* arg, Call& c) {
    c.value = *static_cast<const uint32_t*>(arg);
}

int nSetPriority(Context& ctx) {
    const uint32_t p = ctx.arg<uint32_t>();
    if (p != V4L2_PRIORITY_BACKGROUND && p != V4L2_PRIORITY_INTERACTIVE &&
        p != V4L2_PRIORITY_RECORD)
        return EINVAL;
    ctx.m_dev.ofFile(ctx.m_handle).m_u32Priority = p;
    ctx.m_dev.vChanged();
    return 0;
}

// A negative argument is logged as a large index: -1 shows as 4294967295.
void vDescribeIndexArg(const void* arg, Call& c) {
    c.index = static_cast<uint32_t>(*static_cast<const int*>(arg));
}

int nGetInput(Context& ctx) {
    ctx.arg<int>() = 0;
    return 0;
}

int nSetInput(Context& ctx) { return ctx.arg<int>() == 0 ? 0 : EINVAL; }

void vDescribeEnumInput(const void* arg, Call& c) {
    c.index = static_cast<const v4l2_input*>(arg)->index;
}

int nEnumInput(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    auto& in = ctx.arg<v4l2_input>();
    if (in.index != 0) return EINVAL;
    std::memset(&in, 0, sizeof in);
    copyStr(in.name, cfg.inputName);
    in.type = V4L2_INPUT_TYPE_CAMERA;
    in.std = cfg.inputStd;
    in.capabilities = cfg.inputStd != 0 ? V4L2_IN_CAP_STD : 0;
    return 0;
}

void vDescribeEnumStd(const void* arg, Call& c) {
    c.index = static_cast<const v4l2_standard*>(arg)->index;
}

int nEnumStd(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    auto& s = ctx.arg<v4l2_standard>();
    if (cfg.standards.empty()) return ENODATA;
    if (s.index >= cfg.standards.size()) return EINVAL;
    const Standard& st = cfg.standards[s.index];
    const uint32_t index = s.index;
    std::memset(&s, 0, sizeof s);
    s.index = index;
    s.id = st.id;
    copyStr(s.name, st.name);
    const bool is60 = (st.id & V4L2_STD_525_60) != 0;
    s.frameperiod = is60 ? v4l2_fract{1001, 30000} : v4l2_fract{1, 25};
    s.framelines = is60 ? 525 : 625;
    return 0;
}

int nGetStd(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    if (cfg.inputStd == 0) return ENODATA;
    ctx.arg<v4l2_std_id>() = cfg.inputStd;
    return 0;
}

void vDescribeSetStd(const void* arg, Call& c) { c.stdId = *static_cast<const v4l2_std_id*>(arg); }

int nSetStd(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    if (cfg.inputStd == 0) return ENODATA;
    return (ctx.m_call.stdId & cfg.inputStd) != 0 ? 0 : EINVAL;
}

}  // namespace v4l2model::req
