// Crop and selection on the capture queue.
#include "requests.h"

namespace v4l2model::req {

namespace {

// Fits the size first, then the position, so an oversized or off-sensor request is moved inside
// the bounds instead of refused. A width of 0 rises to the minimum. The minimum must not exceed
// the bounds, since std::clamp needs its limits in order.
void clamp(v4l2_rect& r, const v4l2_rect& b, const Size& mn) {
    auto w = std::clamp<int64_t>(r.width, mn.width, b.width);
    auto h = std::clamp<int64_t>(r.height, mn.height, b.height);
    // The upper limit uses the width already fitted: with bounds of 1920 from 0, a request for
    // left 1800 and width 640 ends at left 1280. The 64-bit sums cannot overflow on extreme 32-bit
    // input.
    auto l = std::clamp<int64_t>(r.left, b.left, b.left + static_cast<int64_t>(b.width) - w);
    auto t = std::clamp<int64_t>(r.top, b.top, b.top + static_cast<int64_t>(b.height) - h);
    r = {static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<uint32_t>(w),
         static_cast<uint32_t>(h)};
}

// Crop needs crop support and one frame size: where several discrete sizes
// are offered the size chooses the sensor mode, and the crop requests are
// refused with ENODATA, as on vivid's webcam input.
int nRefused(const Config& cfg) {
    if (!cfg.crop) return cfg.cropError;
    return cfg.sizes.size() > 1 ? ENODATA : 0;
}

}  // namespace

void vDescribeCropCap(const void* arg, Call& c) {
    c.type = static_cast<const v4l2_cropcap*>(arg)->type;
}

int nCropCap(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    if (int e = nRefused(cfg); e != 0) return e;
    auto& cc = ctx.arg<v4l2_cropcap>();
    if (cc.type != kCapture) return EINVAL;
    cc.bounds = cfg.cropBounds;
    cc.defrect = cfg.cropDefault;
    cc.pixelaspect = {1, 1};
    return 0;
}

void vDescribeGetCrop(const void* arg, Call& c) {
    c.type = static_cast<const v4l2_crop*>(arg)->type;
}

void vDescribeSetCrop(const void* arg, Call& c) {
    auto* k = static_cast<const v4l2_crop*>(arg);
    c.type = k->type;
    c.rect = k->c;
}

int nGetCrop(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    if (int e = nRefused(cfg); e != 0) return e;
    auto& k = ctx.arg<v4l2_crop>();
    if (k.type != kCapture) return EINVAL;
    k.c = ctx.m_dev.m_rectCrop;
    return 0;
}

int nSetCrop(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    if (int e = nRefused(d.m_cfg); e != 0) return e;
    auto& k = ctx.arg<v4l2_crop>();
    if (k.type != kCapture) return EINVAL;
    v4l2_rect r = k.c;
    clamp(r, d.m_cfg.cropBounds, d.m_cfg.cropMin);
    d.m_rectCrop = r;
    d.vChanged();
    return 0;
}

void vDescribeGetSelection(const void* arg, Call& c) {
    auto* s = static_cast<const v4l2_selection*>(arg);
    c.type = s->type;
    c.target = s->target;
    c.flags = s->flags;
}

void vDescribeSetSelection(const void* arg, Call& c) {
    vDescribeGetSelection(arg, c);
    c.rect = static_cast<const v4l2_selection*>(arg)->r;
}

int nGetSelection(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    if (int e = nRefused(d.m_cfg); e != 0) return e;
    auto& s = ctx.arg<v4l2_selection>();
    if (s.type != kCapture) return EINVAL;
    switch (s.target) {
        case V4L2_SEL_TGT_CROP:
            s.r = d.m_rectCrop;
            return 0;
        case V4L2_SEL_TGT_CROP_DEFAULT:
            s.r = d.m_cfg.cropDefault;
            return 0;
        case V4L2_SEL_TGT_CROP_BOUNDS:
            s.r = d.m_cfg.cropBounds;
            return 0;
    }
    return EINVAL;
}

int nSetSelection(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    if (int e = nRefused(d.m_cfg); e != 0) return e;
    auto& s = ctx.arg<v4l2_selection>();
    if (s.type != kCapture) return EINVAL;
    if (s.target != V4L2_SEL_TGT_CROP) return EINVAL;
    clamp(s.r, d.m_cfg.cropBounds, d.m_cfg.cropMin);
    d.m_rectCrop = s.r;
    d.vChanged();
    return 0;
}

}  // namespace v4l2model::req
