// Controls: values, queries and menus.
#include <cstdlib>
#include <vector>

#include "requests.h"

namespace v4l2model::req {

namespace {

// Answers the control requests from the device's controls: plain get and set, the extended get,
// set and try, the two queries and the menu query. Handlers look controls up by id, write the
// answer into the argument copy and return 0 or an errno. A new value passes through nValidate,
// which may adjust it, and then vApply, which stores it and raises the event. The extended
// requests share nExtCtrls, which lets nPrepare check the whole array first. The describe
// functions only copy the caller's fields into the log entry.
bool isMenu(uint32_t type) {
    return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}
// The V4L2 header numbers compound types from V4L2_CTRL_COMPOUND_TYPES upwards, so one comparison
// catches them. Strings and 64-bit integers lie below it and need their own tests.
bool isCompound(uint32_t type) { return type >= V4L2_CTRL_COMPOUND_TYPES; }

// G_CTRL and S_CTRL reach only the plain 32-bit controls.
Control* pSimpleControl(Device::Impl& d, uint32_t id) {
    Control* ct = d.pFindControl(id);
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
        const bool compound = ext && (id & V4L2_CTRL_FLAG_NEXT_COMPOUND);
        return d.pNextControl(id & ~nextFlags, ctrls, compound);
    }
    const Control* ct = d.pFindControl(id);
    if (ct != nullptr && !ext && isCompound(ct->type)) ct = nullptr;
    return ct;
}

// Checks a new value as the control core does, and adjusts it: 0 or an errno.
int nValidate(const Control& ct, int64_t& v, bool set) {
    if (ct.flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
    // A grabbed control refuses only a real set; TRY (set false) still checks and adjusts the
    // value. Read-only refuses both.
    if (set && (ct.flags & V4L2_CTRL_FLAG_GRABBED)) return EBUSY;
    switch (ct.type) {
        case V4L2_CTRL_TYPE_BOOLEAN:
            v = v != 0;
            break;
        case V4L2_CTRL_TYPE_MENU:
        case V4L2_CTRL_TYPE_INTEGER_MENU:
            if (v < ct.minimum || v > ct.maximum) return ERANGE;
            // A menu may have gaps inside its range. With minimum 0, maximum 3 and no entry 2, the
            // value 4 gives ERANGE but 2 gives EINVAL.
            if (ct.menu.find(v) == ct.menu.end()) return EINVAL;
            break;
        case V4L2_CTRL_TYPE_BUTTON:
        case V4L2_CTRL_TYPE_CTRL_CLASS:
            // Buttons and class headings carry no value, so whatever the caller sent becomes 0.
            v = 0;
            break;
        default: {
            // Integers are clamped and rounded to the step, as the core does.
            v = std::clamp(v, ct.minimum, ct.maximum);
            // A step of 0 or 1 needs no rounding, and skipping it also keeps a zero step out of
            // the division below.
            if (ct.step > 1) {
                const int64_t st = static_cast<int64_t>(ct.step);
                // Rounds to the nearest step counted from the minimum, not from zero. With range 0
                // to 255 and step 10, 17 becomes (17 + 5) / 10 = 2 steps, so 20.
                v = ct.minimum + ((v - ct.minimum + st / 2) / st) * st;
                // Rounding up can pass the maximum: in the same range 255 becomes 260, and one
                // step back gives 250.
                if (v > ct.maximum) v -= st;
            }
        }
    }
    return 0;
}

// A new value takes effect: subscribers other than the setter hear of it.
void vApply(Context& ctx, Control& ct, int64_t v) {
    const bool changed = ct.value != v || ct.type == V4L2_CTRL_TYPE_BUTTON;
    ct.value = v;
    if (changed) ctx.m_dev.vControlEvent(ct, V4L2_EVENT_CTRL_CH_VALUE, ctx.m_handle.m_u64Id);
    ctx.m_dev.vChanged();
}

// Selects the union member of v4l2_ext_control that holds the value: value64 for these controls,
// value for the rest.
bool bIs64(const Control& ct) { return ct.type == V4L2_CTRL_TYPE_INTEGER64; }

// Which the request names: the current values, the defaults, or a class.
enum class Which { kCurrent, kDefault };

// The controls of an extended request, checked the way the core does
// before it touches any: 0 or an errno, with error_idx set.
int nPrepare(Context& ctx, v4l2_ext_controls& cs, bool set, bool get, std::vector<Control*>& found,
             Which& which) {
    Device::Impl& d = ctx.m_dev;
    cs.error_idx = cs.count;
    which = cs.which == V4L2_CTRL_WHICH_DEF_VAL ? Which::kDefault : Which::kCurrent;
    if (cs.which == V4L2_CTRL_WHICH_REQUEST_VAL) return EINVAL;  // no media requests here
    if (which == Which::kDefault && !get) return EINVAL;
    const bool byClass = cs.which != V4L2_CTRL_WHICH_CUR_VAL && cs.which != V4L2_CTRL_WHICH_DEF_VAL;
    if (cs.count == 0) {
        // Only the class is checked.
        return !byClass || d.pFindControl(cs.which | 1) != nullptr ? 0 : EINVAL;
    }
    if (cs.count > V4L2_CID_MAX_CTRLS) return EINVAL;
    if (cs.controls == nullptr) return EFAULT;
    found.assign(cs.count, nullptr);
    for (uint32_t i = 0; i < cs.count; ++i) {
        const uint32_t id = cs.controls[i].id;
        // TRY names the failing control; G and S answer count (nothing done).
        const uint32_t at = (!get && !set) ? i : cs.count;
        if (byClass && V4L2_CTRL_ID2WHICH(id) != cs.which) {
            cs.error_idx = at;
            return EINVAL;
        }
        Control* ct = d.pFindControl(id);
        if (ct == nullptr || (ct->flags & V4L2_CTRL_FLAG_DISABLED) || isCompound(ct->type) ||
            ct->type == V4L2_CTRL_TYPE_STRING) {
            cs.error_idx = at;
            return EINVAL;
        }
        found[i] = ct;
    }
    return 0;
}

// Shared body of the three extended requests; set and get both false means TRY. nPrepare has to
// succeed first, because the loops use found[i] as the control for cs.controls[i] without testing
// it for nullptr.
int nExtCtrls(Context& ctx, bool set, bool get) {
    auto& cs = ctx.arg<v4l2_ext_controls>();
    std::vector<Control*> found;
    Which which = Which::kCurrent;
    if (int e = nPrepare(ctx, cs, set, get, found, which); e != 0) return e;
    if (get) {
        // A pass of its own, so that a write-only control anywhere in the array fails the request
        // before any value is written out.
        for (uint32_t i = 0; i < cs.count; ++i)
            if (found[i]->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
        for (uint32_t i = 0; i < cs.count; ++i) {
            const Control& ct = *found[i];
            const int64_t v = which == Which::kDefault ? ct.defaultValue : ct.value;
            if (bIs64(ct))
                cs.controls[i].value64 = v;
            else
                cs.controls[i].value = static_cast<int32_t>(v);
        }
        return 0;
    }
    // Every value is checked before any is set.
    std::vector<int64_t> values(cs.count);
    for (uint32_t i = 0; i < cs.count; ++i) {
        const Control& ct = *found[i];
        values[i] = bIs64(ct) ? cs.controls[i].value64 : cs.controls[i].value;
        if (int e = nValidate(ct, values[i], set); e != 0) {
            // With three controls and the second one bad, TRY reports index 1, while S reports 3
            // to say that nothing was applied.
            cs.error_idx = set ? cs.count : i;
            return e;
        }
    }
    // Set and try both hand back the adjusted values; only set stores them. An id listed twice is
    // applied in array order, so the last value stands.
    for (uint32_t i = 0; i < cs.count; ++i) {
        Control& ct = *found[i];
        if (set) vApply(ctx, ct, values[i]);
        if (bIs64(ct))
            cs.controls[i].value64 = values[i];
        else
            cs.controls[i].value = static_cast<int32_t>(values[i]);
    }
    return 0;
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
    // The describe step could log only the id, so the value read is added to the log entry here.
    ctx.m_call.value = k.value;
    return 0;
}

int nSetCtrl(Context& ctx) {
    auto& k = ctx.arg<v4l2_control>();
    Control* ct = pSimpleControl(ctx.m_dev, k.id);
    if (ct == nullptr) return EINVAL;
    int64_t v = k.value;
    if (int e = nValidate(*ct, v, true); e != 0) return e;
    vApply(ctx, *ct, v);
    // The caller gets the value as adjusted, while the log entry keeps the one it asked for.
    k.value = static_cast<int32_t>(v);
    return 0;
}

void vDescribeQueryCtrl(const void* arg, Call& c) {
    c.id = static_cast<const v4l2_queryctrl*>(arg)->id;
}

int nQueryCtrl(Context& ctx) {
    auto& q = ctx.arg<v4l2_queryctrl>();
    const Control* ct = pQueried(ctx.m_dev, q.id, false);
    if (ct == nullptr) return EINVAL;
    // The lookup had to come first, since this wipes the id. The id written next is that of the
    // control found, so a caller using the NEXT flags can pass it back to continue the walk.
    std::memset(&q, 0, sizeof q);
    q.id = ct->id;
    q.type = ct->type;
    copyStr(q.name, ct->name);
    q.flags = ct->flags;
    // The 32-bit query gives a range only for the types it can hold; a
    // 64-bit control's range is QUERY_EXT_CTRL's, as the core answers.
    if (ct->type == V4L2_CTRL_TYPE_INTEGER64 || ct->type == V4L2_CTRL_TYPE_CTRL_CLASS ||
        ct->type == V4L2_CTRL_TYPE_BUTTON)
        return 0;
    q.minimum = static_cast<int32_t>(ct->minimum);
    q.maximum = static_cast<int32_t>(ct->maximum);
    q.step = static_cast<int32_t>(ct->step);
    q.default_value = static_cast<int32_t>(ct->defaultValue);
    return 0;
}

void vDescribeQueryExtCtrl(const void* arg, Call& c) {
    c.id = static_cast<const v4l2_query_ext_ctrl*>(arg)->id;
}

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
    const Control* ct = ctx.m_dev.pFindControl(q.id);
    if (ct == nullptr || !isMenu(ct->type)) return EINVAL;
    if (q.index < ct->minimum || q.index > ct->maximum) return EINVAL;
    auto it = ct->menu.find(q.index);
    if (it == ct->menu.end()) return EINVAL;
    q.reserved = 0;
    if (ct->type == V4L2_CTRL_TYPE_MENU) {
        uint8_t name[sizeof q.name] = {};
        copyStr(name, it->second);
        std::memcpy(q.name, name, sizeof name);
    } else {
        q.value = std::strtoll(it->second.c_str(), nullptr, 10);
    }
    return 0;
}

void vDescribeExtCtrls(const void* arg, Call& c) {
    // The array is the caller's memory, read only once the request is checked.
    auto* cs = static_cast<const v4l2_ext_controls*>(arg);
    c.count = cs->count;
}

int nGetExtCtrls(Context& ctx) { return nExtCtrls(ctx, false, true); }
int nSetExtCtrls(Context& ctx) { return nExtCtrls(ctx, true, false); }
int nTryExtCtrls(Context& ctx) { return nExtCtrls(ctx, false, false); }

}  // namespace v4l2model::req
