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
    const Control* ct = d.findControl(s.id);
    if (ct == nullptr) return EINVAL;
    OpenFile& f = d.file(ctx.m_handle);
    // Subscribing again succeeds but changes nothing: the first flags stay, and no second initial
    // event is sent.
    for (const Subscription& sub : f.subs)
        if (sub.type == s.type && sub.id == s.id) return 0;  // already subscribed
    Subscription sub;
    sub.type = s.type;
    sub.id = s.id;
    sub.flags = s.flags & (V4L2_EVENT_SUB_FL_SEND_INITIAL | V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK);
    f.subs.push_back(sub);
    // The current state as a first event, except for controls that cannot be read.
    if ((s.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) && !(ct->flags & V4L2_CTRL_FLAG_WRITE_ONLY))
        d.controlEvent(*ct, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS, 0,
                       ctx.m_handle.id);
    return 0;
}

int nUnsubscribeEvent(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& s = ctx.arg<v4l2_event_subscription>();
    OpenFile& f = d.file(ctx.m_handle);
    // A pending event lives in its subscription and goes with it. Finding nothing to remove is
    // still a success.
    std::erase_if(f.subs, [&](const Subscription& sub) {
        return s.type == V4L2_EVENT_ALL || (sub.type == s.type && sub.id == s.id);
    });
    d.changed();
    return 0;
}

int nDQEvent(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    for (;;) {
        if (d.gone) return ENODEV;
        // Looked up again on each pass, because the subscriptions may change while bWait waits.
        OpenFile& f = d.file(ctx.m_handle);
        Subscription* oldest = nullptr;
        uint32_t pending = 0;
        for (Subscription& sub : f.subs) {
            if (!sub.pending) continue;
            ++pending;
            if (oldest == nullptr || sub.order < oldest->order) oldest = &sub;
        }
        if (oldest != nullptr) {
            auto& ev = ctx.arg<v4l2_event>();
            ev = oldest->event;
            // Counts the events left after this one: with three waiting, the caller reads 2.
            ev.pending = pending - 1;
            oldest->pending = false;
            d.changed();
            return 0;
        }
        // An empty queue is ENOENT in V4L2, not the EAGAIN usual for non-blocking calls.
        if (ctx.m_handle.flags & O_NONBLOCK) return ENOENT;
        if (!d.bWait(d.cvEvent, ctx.m_lock)) return EINTR;
    }
}

}  // namespace v4l2model::req
