// Controls: values, queries and menus.
#include <cstdlib>

#include "requests.h"

namespace v4l2model::req {

namespace {

bool isMenu(uint32_t type) {
    return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}
bool isCompound(uint32_t type) { return type >= V4L2_CTRL_COMPOUND_TYPES; }

// G_CTRL and S_CTRL reach only the plain 32-bit controls.
Control* pSimpleControl(Device::Impl& d, uint32_t id) {
    Control* ct = d.findControl(id);
    if (ct == nullptr || (ct->flags & V4L2_CTRL_FLAG_DISABLED)) return nullptr;
    if (isCompound(ct->type) || ct->type == V4L2_CTRL_TYPE_INTEGER64 ||
        ct->type == V4L2_CTRL_TYPE_STRING)
        return nullptr;
    return ct;
}

// The control a QUERYCTRL/QUERY_EXT_CTRL id names, with the NEXT flags.
const Control* pQueried(Device::Impl& d, uint32_t id, bool ext) {
    const uint32_t nextFlags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    if (id & nextFlags) {
        const bool ctrls = id & V4L2_CTRL_FLAG_NEXT_CTRL;
        // QUERYCTRL does not walk compound controls, so its NEXT_COMPOUND bit is stripped and
        // otherwise ignored.
        const bool compound = ext && (id & V4L2_CTRL_FLAG_NEXT_COMPOUND);
        return d.nextControl(id & ~nextFlags, ctrls, compound);
    }
    const Control* ct = d.findControl(id);
    // An exact id must not reveal to QUERYCTRL a compound control that its walk would skip.
    if (ct != nullptr && !ext && isCompound(ct->type)) ct = nullptr;
    return ct;
}

}  // namespace

void vDescribeGetCtrl(const void* arg, Call& c) {
    c.id = static_cast<const v4l2_control*>(arg)->id;
}

void vDescribeSetCtrl(const void* arg, Call& c) {
    auto* k = static_cast<const v4l2_control*>(arg);
    c.id = k->id;
    c.value = k->value;
}

int nGetCtrl(Context& ctx) {
    auto& k = ctx.arg<v4l2_control>();
    const Control* ct = pSimpleControl(ctx.m_dev, k.id);
    if (ct == nullptr) return EINVAL;
    if (ct->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
    k.value = static_cast<int32_t>(ct->value);
    ctx.m_call.value = k.value;
    return 0;
}

// Every check that can refuse comes before the store, so a failed call changes neither the control
// nor the caller's value.
int nSetCtrl(Context& ctx) {
    auto& k = ctx.arg<v4l2_control>();
    Control* ct = pSimpleControl(ctx.m_dev, k.id);
    if (ct == nullptr) return EINVAL;
    if (ct->flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
    if (ct->flags & V4L2_CTRL_FLAG_GRABBED) return EBUSY;
    int64_t v = k.value;
    switch (ct->type) {
        case V4L2_CTRL_TYPE_BOOLEAN:
            // Any non-zero value becomes 1, so 5 is stored and returned as 1.
            v = v != 0;
            break;
        case V4L2_CTRL_TYPE_MENU:
        case V4L2_CTRL_TYPE_INTEGER_MENU:
            // Menus are not clamped: an index outside the range is ERANGE, and one inside it that
            // has no entry is EINVAL.
            if (v < ct->minimum || v > ct->maximum) return ERANGE;
            if (ct->menu.find(v) == ct->menu.end()) return EINVAL;
            break;
        case V4L2_CTRL_TYPE_BUTTON:
            // A button keeps no value, so whatever was sent reads back as 0.
            v = 0;
            break;
        default: {
            // Integers are clamped and rounded to the step, as the core does.
            v = std::clamp(v, ct->minimum, ct->maximum);
            // Steps of 0 and 1 need no rounding, and skipping them also avoids a division by zero.
            if (ct->step > 1) {
                const int64_t st = static_cast<int64_t>(ct->step);
                // Adding half a step rounds to the nearest one, counted from the minimum. With
                // minimum 0, maximum 25 and step 10, 14 becomes 10, while 25 becomes 30, which is
                // over the maximum and drops back to 20.
                v = ct->minimum + ((v - ct->minimum + st / 2) / st) * st;
                if (v > ct->maximum) v -= st;
            }
        }
    }
    ct->value = v;
    // The caller gets the value really stored, which may not be the one it sent.
    k.value = static_cast<int32_t>(v);
    ctx.m_dev.changed();
    return 0;
}

void vDescribeQueryCtrl(const void* arg, Call& c) {
    c.id = static_cast<const v4l2_queryctrl*>(arg)->id;
}

int nQueryCtrl(Context& ctx) {
    auto& q = ctx.arg<v4l2_queryctrl>();
    const Control* ct = pQueried(ctx.m_dev, q.id, false);
    if (ct == nullptr) return EINVAL;
    // The lookup has to come first, as this wipes the id it reads; ct points into the device, not
    // into q.
    std::memset(&q, 0, sizeof q);
    // After a NEXT query this is the id found, without flags, from which the caller builds its
    // next query.
    q.id = ct->id;
    q.type = ct->type;
    copyStr(q.name, ct->name);
    q.minimum = static_cast<int32_t>(ct->minimum);
    q.maximum = static_cast<int32_t>(ct->maximum);
    q.step = static_cast<int32_t>(ct->step);
    q.default_value = static_cast<int32_t>(ct->defaultValue);
    q.flags = ct->flags;
    return 0;
}

void vDescribeQueryExtCtrl(const void* arg, Call& c) {
    c.id = static_cast<const v4l2_query_ext_ctrl*>(arg)->id;
}

// As nQueryCtrl, but the limits are 64 bits wide and copied without narrowing, and compound
// controls can be found.
int nQueryExtCtrl(Context& ctx) {
    auto& q = ctx.arg<v4l2_query_ext_ctrl>();
    const Control* ct = pQueried(ctx.m_dev, q.id, true);
    if (ct == nullptr) return EINVAL;
    std::memset(&q, 0, sizeof q);
    q.id = ct->id;
    q.type = ct->type;
    copyStr(q.name, ct->name);
    q.minimum = ct->minimum;
    q.maximum = ct->maximum;
    q.step = ct->step;
    q.default_value = ct->defaultValue;
    q.flags = ct->flags;
    q.elem_size = (ct->type == V4L2_CTRL_TYPE_INTEGER64) ? 8 : 4;
    q.elems = 1;
    return 0;
}

void vDescribeQueryMenu(const void* arg, Call& c) {
    auto* q = static_cast<const v4l2_querymenu*>(arg);
    c.id = q->id;
    c.index = q->index;
}

int nQueryMenu(Context& ctx) {
    auto& q = ctx.arg<v4l2_querymenu>();
    const Control* ct = ctx.m_dev.findControl(q.id);
    if (ct == nullptr || !isMenu(ct->type)) return EINVAL;
    // The index is widened to the limits' signed 64-bit type, so a negative minimum compares
    // correctly.
    if (q.index < ct->minimum || q.index > ct->maximum) return EINVAL;
    auto it = ct->menu.find(q.index);
    if (it == ct->menu.end()) return EINVAL;
    q.reserved = 0;
    if (ct->type == V4L2_CTRL_TYPE_MENU) {
        // Zeroed first, so bytes that copyStr leaves alone reach the caller as 0.
        uint8_t name[sizeof q.name] = {};
        copyStr(name, it->second);
        std::memcpy(q.name, name, sizeof name);
    } else {
        // Integer menus keep their entries as decimal text: "42" gives 42, and text without
        // leading digits gives 0. value shares a union with name, so only one of them is filled.
        q.value = std::strtoll(it->second.c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace v4l2model::req
