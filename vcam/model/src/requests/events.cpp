// Event subscriptions and dequeueing: control events, as the control core
// sends them (one pending event per subscription, later changes merged in).
#include <fcntl.h>

#include "requests.h"

namespace v4l2model::req {

// Manages the event subscriptions of each open file and hands out their pending events.
// Subscribing adds an entry to the file's list, and can raise a first event with the control's
// current state. Each entry holds one event with a pending flag and an order number; nDQEvent
// returns the pending one with the lowest order, or waits on cvEvent.
void vDescribeSubscription(const void* arg, Call& c) {
    auto* s = static_cast<const v4l2_event_subscription*>(arg);
    c.type = s->type;
    c.id = s->id;
    c.flags = s->flags;
}

int nSubscribeEvent(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& s = ctx.arg<v4l2_event_subscription>();
    if (s.type != V4L2_EVENT_CTRL) return EINVAL;
    const Control* ct = d.pFindControl(s.id);
    if (ct == nullptr) return EINVAL;
    OpenFile& f = d.ofFile(ctx.m_handle);
    for (const Subscription& sub : f.m_grSubs)
        if (sub.m_u32Type == s.type && sub.m_u32Id == s.id) return 0;  // already subscribed
    Subscription sub;
    sub.m_u32Type = s.type;
    sub.m_u32Id = s.id;
    sub.m_u32Flags = s.flags & (V4L2_EVENT_SUB_FL_SEND_INITIAL | V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK);
    f.m_grSubs.push_back(sub);
    // The current state as a first event, except for controls that cannot be read.
    if ((s.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) && !(ct->flags & V4L2_CTRL_FLAG_WRITE_ONLY))
        d.vControlEvent(*ct, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS, 0,
                        ctx.m_handle.m_u64Id);
    return 0;
}

int nUnsubscribeEvent(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& s = ctx.arg<v4l2_event_subscription>();
    OpenFile& f = d.ofFile(ctx.m_handle);
    std::erase_if(f.m_grSubs, [&](const Subscription& sub) {
        return s.type == V4L2_EVENT_ALL || (sub.m_u32Type == s.type && sub.m_u32Id == s.id);
    });
    d.vChanged();
    return 0;
}

int nDQEvent(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    for (;;) {
        if (d.m_bGone) return ENODEV;
        OpenFile& f = d.ofFile(ctx.m_handle);
        Subscription* oldest = nullptr;
        uint32_t pending = 0;
        for (Subscription& sub : f.m_grSubs) {
            if (!sub.m_bPending) continue;
            ++pending;
            if (oldest == nullptr || sub.m_u64Order < oldest->m_u64Order) oldest = &sub;
        }
        if (oldest != nullptr) {
            auto& ev = ctx.arg<v4l2_event>();
            ev = oldest->m_event;
            ev.pending = pending - 1;
            oldest->m_bPending = false;
            d.vChanged();
            return 0;
        }
        if (ctx.m_handle.m_nFlags & O_NONBLOCK) return ENOENT;
        if (!d.bWait(d.m_cvEvent, ctx.m_lock)) return EINTR;
    }
}

}  // namespace v4l2model::req
