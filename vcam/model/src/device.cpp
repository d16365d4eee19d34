// The device state machine: format, buffers, streaming, controls, frame
// source, fault script and request log. Rules follow videobuf2 and the V4L2
// core, not the code under test.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "impl.h"
#include "requests/requests.h"
#include "shared.h"

namespace v4l2model {

namespace {

// Decides how nIoctl enters the shared state: these four pass false to vEnter, every other request
// true.
bool perFrame(uint32_t c) {
    return c == code(VIDIOC_QBUF) || c == code(VIDIOC_DQBUF) || c == code(VIDIOC_QUERYBUF) ||
           c == code(VIDIOC_DQEVENT);
}

bool isCompound(uint32_t type) { return type >= V4L2_CTRL_COMPOUND_TYPES; }

// Builds a control whose value starts at its default. A menu control still needs its menu entries
// filled in by the caller.
Control ctrl(uint32_t id, uint32_t type, const char* name, int64_t mn, int64_t mx, int64_t def,
             uint32_t flags = 0) {
    Control c;
    c.id = id;
    c.type = type;
    c.name = name;
    c.minimum = mn;
    c.maximum = mx;
    // A class control is a heading without a value, so it has no step.
    c.step = (type == V4L2_CTRL_TYPE_CTRL_CLASS) ? 0 : 1;
    c.defaultValue = def;
    c.value = def;
    c.flags = flags;
    return c;
}

// Controls in id order, as QUERYCTRL's NEXT_CTRL walks them (pFindControl,
// pNextControl).
void vSortById(std::vector<Control>& v) {
    // Two controls with the same id end up in unspecified order, and pFindControl then returns
    // whichever landed first.
    std::sort(v.begin(), v.end(), [](const Control& a, const Control& b) { return a.id < b.id; });
}

// The control a facade call names; one the device lacks is the caller's mistake.
Control& ctrlNamed(Device::Impl& d, uint32_t id) {
    // The reference points into m_cfg.controls: use it only while holding m_mtx, since update()
    // can change or reallocate that vector.
    Control* c = d.pFindControl(id);
    if (c == nullptr) throw std::invalid_argument("v4l2model: no control " + std::to_string(id));
    return *c;
}

}  // namespace

uint32_t frameSequence(const void* frame) {
    // Copied out because the frame pointer need not be aligned for a FrameHeader. The frame must
    // hold at least sizeof(FrameHeader) bytes.
    FrameHeader h;
    std::memcpy(&h, frame, sizeof h);
    return h.sequence;
}

Control classControl(uint32_t id, std::string name) {
    Control c;
    c.id = id;
    c.type = V4L2_CTRL_TYPE_CTRL_CLASS;
    c.name = std::move(name);
    c.step = 0;
    // Neither readable nor writable: a class entry only shows up in enumeration, as a title above
    // the controls of its class.
    c.flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    return c;
}

std::vector<Control> defaultControls() {
    std::vector<Control> v;
    const uint32_t rw = 0;
    v.push_back(classControl(V4L2_CID_USER_CLASS, "User Controls"));
    v.push_back(ctrl(V4L2_CID_EXPOSURE, V4L2_CTRL_TYPE_INTEGER, "Exposure", 1, 100000, 10000, rw));
    v.push_back(ctrl(V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 0, rw));
    v.push_back(ctrl(V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 480, 16, rw));
    v.push_back(ctrl(V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 0, rw));
    v.push_back(ctrl(V4L2_CID_VFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Vertical Flip", 0, 1, 0, rw));
    v.push_back(classControl(V4L2_CID_CAMERA_CLASS, "Camera Controls"));
    Control ea = ctrl(V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3,
                      V4L2_EXPOSURE_MANUAL, rw);
    // The keys are the menu indices themselves, so setMenuHoles can take one out without
    // renumbering the rest. The default, V4L2_EXPOSURE_MANUAL, is key 1.
    ea.menu = {{0, "Auto Mode"},
               {1, "Manual Mode"},
               {2, "Shutter Priority Mode"},
               {3, "Aperture Priority Mode"}};
    v.push_back(ea);
    v.push_back(ctrl(V4L2_CID_ISO_SENSITIVITY, V4L2_CTRL_TYPE_INTEGER, "ISO Sensitivity", 0, 6400,
                     100, rw));
    Control ia = ctrl(V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_CTRL_TYPE_MENU, "ISO Sensitivity, Auto",
                      0, 1, V4L2_ISO_SENSITIVITY_AUTO, rw);
    ia.menu = {{0, "Manual"}, {1, "Auto"}};
    v.push_back(ia);
    // The sensor's own exposure control, in the camera class's driver range.
    // A name of its own: tools find controls by name (v4l2-ctl's
    // "sensor_exposure"), and two called "Exposure" would be one to them.
    v.push_back(
        ctrl(0x009A200A, V4L2_CTRL_TYPE_INTEGER, "Sensor Exposure", 0, 0x7fffffff, 98304, rw));
    vSortById(v);
    return v;
}

// --- Impl -------------------------------------------------------------------

Device::Impl::Impl(Config c) : m_cfg(std::move(c)) {
    // Sorted before anything looks at the controls: pNextControl relies on ascending ids.
    vSortById(m_cfg.controls);
    m_fmt = fmtInitial();
    m_rectCrop = m_cfg.cropDefault;
    // An interval is the inverse of a rate: a first rate of 30 gives 1/30 s.
    if (!m_cfg.frameRates.empty()) m_fractInterval = {1, m_cfg.frameRates[0]};
    // Opened last, so the Impl handed over already has its sorted controls, format, crop and
    // interval.
    if (!m_cfg.sharedState.empty()) m_pShared = SharedState::pOpen(m_cfg.sharedState, *this);
}

// Stops the generator before the buffers go, so no thread of ours can still be filling them. The
// flag is set under the lock, but the lock is dropped before the join: a generator needing m_mtx
// to finish would otherwise deadlock with us.
Device::Impl::~Impl() {
    {
        std::lock_guard lk(m_mtx);
        m_bGenRun = false;
    }
    m_cvGen.notify_all();
    if (m_thGenerator.joinable()) m_thGenerator.join();
    std::lock_guard lk(m_mtx);
    vFreeBuffers();
}

// Called with m_mtx held, after the state has changed. The new version number is what a thread in
// waitUntil compares against, and the notification is spared when nobody waits there.
void Device::Impl::vChanged() {
    ++m_u64Version;
    vRefreshReadiness();
    if (m_nStateWaiters > 0) m_cvState.notify_all();
}

// On success c.result stays as the caller or handler left it; on failure it becomes -1 with the
// errno beside it. Serial numbers and counts go on beyond logLimit: with a limit of 2, a third
// call is counted but not stored. With logging off, neither advances.
void Device::Impl::vLog(Call& c, int err) {
    if (err != 0) {
        c.result = -1;
        c.error = err;
    }
    if (!m_bLogging) return;
    c.serial = m_u64Serial++;
    ++m_grCounts[c.request];
    if (m_grCalls.size() < m_cfg.logLimit) m_grCalls.push_back(c);
}

// Returns the errno of the first fault in the order added that fits the call, or 0. A negative
// index, id, memory or count in the fault matches anything. The search has side effects (skip and
// times run down), so it may run only once per call.
int Device::Impl::nMatchFault(const Call& c) {
    for (auto it = m_grFaults.begin(); it != m_grFaults.end(); ++it) {
        Fault& f = *it;
        if (f.request != c.request) continue;
        if (f.index >= 0 && f.index != c.index) continue;
        if (f.id >= 0 && f.id != c.id) continue;
        if (f.memory >= 0 && f.memory != c.memory) continue;
        if (f.count >= 0 && f.count != c.count) continue;
        // A skipped match uses up one skip and the search goes on, so a later fault may still hit
        // the same call. With skip 2 and times 1, the first two matching calls pass this fault,
        // the third fails and the fault is gone.
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        // Read before the erase, which leaves f dangling. Only a positive times counts down; a
        // negative one keeps the fault in place until clearFaults.
        const int e = f.error;
        if (f.times > 0 && --f.times == 0) m_grFaults.erase(it);
        return e;
    }
    return 0;
}

// Turns any requested format into one the device has, and never refuses: what does not fit is
// replaced, as a V4L2 driver does for TRY_FMT and S_FMT.
void Device::Impl::vAdjust(v4l2_pix_format& p) const {
    uint32_t bpp = 8;
    if (!m_cfg.formats.empty()) {
        auto it = std::find_if(m_cfg.formats.begin(), m_cfg.formats.end(),
                               [&](const PixelFormat& f) { return f.fourcc == p.pixelformat; });
        // An unknown pixel format becomes the first one configured.
        if (it == m_cfg.formats.end()) it = m_cfg.formats.begin();
        p.pixelformat = it->fourcc;
        bpp = it->bitsPerPixel;
    }
    if (!m_cfg.sizes.empty()) {
        // The nearest size is the one with the smallest sum of width and height differences. For a
        // request of 1000x600, 640x480 is off by 360 + 120 = 480 and 1280x720 by 280 + 120 = 400,
        // so the latter wins. On a tie the earlier entry stays.
        const Size* best = &m_cfg.sizes[0];
        int64_t bestErr = INT64_MAX;
        for (const Size& s : m_cfg.sizes) {
            // Widened to signed 64 bits first: in unsigned 32-bit arithmetic 640 - 1280 would wrap
            // to a huge number.
            const int64_t err = std::abs(static_cast<int64_t>(s.width) - p.width) +
                                std::abs(static_cast<int64_t>(s.height) - p.height);
            if (err < bestErr) {
                bestErr = err;
                best = &s;
            }
        }
        p.width = best->width;
        p.height = best->height;
    }
    p.field = V4L2_FIELD_NONE;
    // Computed from the size and format settled above, with no padding: 640x480 at 16 bits gives
    // 1280 bytes a line and 614400 a frame.
    p.bytesperline = p.width * bpp / 8;
    p.sizeimage = p.bytesperline * p.height;
    p.colorspace = p.pixelformat == V4L2_PIX_FMT_YUYV ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_RAW;
    // What the core answers for a device with the extended pixel format.
    p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    p.flags = 0;
    p.ycbcr_enc = 0;
    p.quantization = 0;
    p.xfer_func = 0;
    // The hook runs last, so it sees the finished answer and its changes stand.
    if (m_cfg.adjustFormat) m_cfg.adjustFormat(p);
}

// The configured size goes through vAdjust as well, so when sizes are listed the device starts
// with one of them even if initialSize is not.
v4l2_pix_format Device::Impl::fmtInitial() const {
    v4l2_pix_format f{};
    f.width = m_cfg.initialSize.width;
    f.height = m_cfg.initialSize.height;
    f.pixelformat = m_cfg.formats.empty() ? V4L2_PIX_FMT_GREY : m_cfg.formats[0].fourcc;
    vAdjust(f);
    return f;
}

// Stops the stream and hands every buffer back to the user side, whether it was queued or done.
// The buffers themselves stay allocated; vRelease frees them in a separate step. Needs m_mtx held.
void Device::Impl::vCancel() {
    m_bStreaming = false;
    m_fifoQueued.clear();
    m_fifoDone.clear();
    for (Buffer& b : m_grBufs) b.m_eState = BufState::User;
    m_bWaitingForBuffers = true;
    // Waiters are woken only after the state is reset, so they find the queue stopped and not a
    // frame from the emptied list.
    m_cvDone.notify_all();
    vChanged();
}

Control* Device::Impl::pFindControl(uint32_t id) {
    for (Control& c : m_cfg.controls)
        if (c.id == id) return &c;
    return nullptr;
}

// Finds the lowest id strictly above the given one, which need not exist itself: 0 starts the
// walk, and passing back each id found continues it. The two flags choose plain and compound
// controls; with both false nothing is found.
const Control* Device::Impl::pNextControl(uint32_t id, bool ctrls, bool compound) const {
    for (const Control& c : m_cfg.controls) {  // sorted by id
        if (c.id <= id) continue;
        if (isCompound(c.type) ? compound : ctrls) return &c;
    }
    return nullptr;
}

int Device::Impl::nOpen(Handle& h, int flags) {
    std::lock_guard lk(m_mtx);
    vAfterFork();
    Call c;
    c.request = kOpen;
    c.fd = h.m_fd;
    c.openFlags = flags;
    // An absent or vanished device answers before the fault script is asked, so such an open uses
    // up no fault.
    int err = m_cfg.absent ? ENOENT : m_bGone ? ENODEV : nMatchFault(c);
    if (err == 0) {
        m_grOpenFiles[h.m_u64Id] = OpenFile{};
        // The address itself is kept, so the Handle must not move or die before vRelease takes it
        // out again.
        m_grFiles.push_back(&h);
        c.result = h.m_fd;
        vChanged();
    }
    vLog(c, err);
    return err;
}

void Device::Impl::vRelease(Handle& h) {
    std::lock_guard lk(m_mtx);
    vAfterFork();
    m_grFiles.erase(std::remove(m_grFiles.begin(), m_grFiles.end(), &h), m_grFiles.end());
    // The owner's close releases the queue, as vb2_queue_release does; a
    // forked child's copy of a queue the parent still holds goes quietly.
    if (m_u64Owner == h.m_u64Id || m_u64InheritedOwner == h.m_u64Id) {
        if (m_pShared) m_pShared->vEnter(*this, true);
        vCancel();
        vFreeBuffers();
        // After a fork m_u64Owner may name the foreign owner here; that entry is left alone, and
        // only our inherited claim is dropped.
        if (m_u64Owner == h.m_u64Id) m_u64Owner = 0;
        m_u64InheritedOwner = 0;
        if (m_pShared) m_pShared->vLeave(*this);
    }
    // The file's event subscriptions and its priority go with this entry, so u32MaxPriority no
    // longer counts them.
    m_grOpenFiles.erase(h.m_u64Id);
    Call c;
    c.request = kClose;
    c.fd = h.m_fd;
    vLog(c, 0);
    vChanged();
}

int Device::Impl::nIoctl(const Handle& h, uint32_t code, void* arg) {
    std::unique_lock lk(m_mtx);
    vAfterFork();
    Call c;
    c.request = code;
    c.fd = h.m_fd;
    const req::Request* r = req::pFind(code);
    // As the core does: the handler works on a copy holding only the fields
    // the caller supplies (the rest zeroed), and the caller sees the answer
    // only when the request succeeds (or always, for the ones that report
    // where they failed).
    alignas(8) uint8_t copy[req::kMaxArgSize];
    if (r != nullptr && arg != nullptr) {
        // Needs m_u32In <= m_u32ArgSize <= kMaxArgSize for every request: the length of the memset
        // is unsigned and would wrap otherwise.
        std::memcpy(copy, arg, r->m_u32In);
        std::memset(copy + r->m_u32In, 0, r->m_u32ArgSize - r->m_u32In);
        // Fills in the call's details before the fault check, so a fault can match on index, id,
        // memory or count, and the log shows them even for a refused call.
        if (r->m_pfnDescribe != nullptr) r->m_pfnDescribe(copy, c);
    }
    int err = 0;
    // The order of the checks decides which error wins. The fault script comes before the
    // unknown-request check, so a fault can also be set for a request the model does not know.
    if (m_bGone) {
        err = ENODEV;
    } else if (arg == nullptr && r != nullptr) {
        err = EFAULT;  // every request the model knows takes an argument
    } else if ((err = nMatchFault(c)) != 0) {
    } else if (r == nullptr) {
        err = ENOTTY;
    } else if ((r->m_u32Flags & req::kPrio) && ofFile(h).m_u32Priority < u32MaxPriority()) {
        // Equal priority is enough. If another file holds V4L2_PRIORITY_RECORD (3), a file at
        // V4L2_PRIORITY_INTERACTIVE (2) gets EBUSY for the requests marked kPrio.
        err = EBUSY;
    } else {
        // The handler gets the lock too, so that it can wait through bWait, which gives up m_mtx
        // meanwhile. Device state read before such a wait may be stale after it.
        req::Context ctx{*this, h, code, copy, c, lk};
        // The per-frame requests (which may wait) only look for news; the
        // others go one at a time over every process sharing the device.
        if (m_pShared) m_pShared->vEnter(*this, !perFrame(code));
        err = r->m_pfnHandler(ctx);
        if (m_pShared) m_pShared->vLeave(*this);
        // Checked after the handler, so a stream it has just started gets its generator, and one
        // it has just stopped does not.
        if (m_bStreaming) vEnsureGenerator();
        if ((err == 0 || (r->m_u32Flags & req::kAlwaysCopy)) && (r->m_u32Flags & req::kOut))
            std::memcpy(arg, copy, r->m_u32ArgSize);
    }
    vLog(c, err);
    return err;
}

// Puts a control change into every matching subscription. `only` restricts it to one open file (0
// means no restriction); `except` is the file that made the change, which hears of it only if it
// subscribed with ALLOW_FEEDBACK.
void Device::Impl::vControlEvent(const Control& ct, uint32_t changes, uint64_t except,
                                 uint64_t only) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool any = false;
    for (auto& [id, f] : m_grOpenFiles) {
        if (only != 0 && id != only) continue;
        for (Subscription& sub : f.m_grSubs) {
            if (sub.m_u32Type != V4L2_EVENT_CTRL || sub.m_u32Id != ct.id) continue;
            if (id == except && !(sub.m_u32Flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK)) continue;
            // A subscription holds one event, so a new one replaces an unread one but keeps its
            // change bits: a pending value change (1) followed by a flags change (2) is read as 3.
            // This must be taken before the memset clears it.
            const uint32_t merged = sub.m_bPending ? sub.m_event.u.ctrl.changes : 0;
            v4l2_event& ev = sub.m_event;
            std::memset(&ev, 0, sizeof ev);
            ev.type = V4L2_EVENT_CTRL;
            ev.id = ct.id;
            // Numbered per open file, also for replaced events: if event 4 is overwritten by 5
            // before it is read, the reader sees a gap.
            ev.sequence = f.m_u32Sequence++;
            ev.timestamp = now;
            ev.u.ctrl.changes = changes | merged;
            ev.u.ctrl.type = ct.type;
            if (ct.type == V4L2_CTRL_TYPE_INTEGER64)
                ev.u.ctrl.value64 = ct.value;
            else
                ev.u.ctrl.value = static_cast<int32_t>(ct.value);
            ev.u.ctrl.flags = ct.flags;
            ev.u.ctrl.minimum = static_cast<int32_t>(ct.minimum);
            ev.u.ctrl.maximum = static_cast<int32_t>(ct.maximum);
            ev.u.ctrl.step = static_cast<int32_t>(ct.step);
            ev.u.ctrl.default_value = static_cast<int32_t>(ct.defaultValue);
            sub.m_bPending = true;
            // A merged event gets a fresh order number and so counts as the newest.
            sub.m_u64Order = ++m_u64EventOrder;
            any = true;
        }
    }
    if (any) {
        m_cvEvent.notify_all();
        vChanged();
    }
}

bool Device::Impl::bEventPending(const Handle& h) const {
    auto it = m_grOpenFiles.find(h.m_u64Id);
    if (it == m_grOpenFiles.end()) return false;
    for (const Subscription& sub : it->second.m_grSubs)
        if (sub.m_bPending) return true;
    return false;
}

// With no file open the result is V4L2_PRIORITY_UNSET, the lowest value.
uint32_t Device::Impl::u32MaxPriority() const {
    uint32_t p = V4L2_PRIORITY_UNSET;
    for (const auto& [id, f] : m_grOpenFiles) p = std::max(p, f.m_u32Priority);
    return p;
}

int Device::Impl::nMmap(const Handle& h, void* addr, size_t len, int prot, int flags, off_t off,
                        void*& out, uint64_t& g, uint32_t& index) {
    std::lock_guard lk(m_mtx);
    Call c;
    c.request = kMmap;
    c.fd = h.m_fd;
    c.offset = static_cast<uint32_t>(off);
    c.length = len;
    c.flags = static_cast<uint32_t>(flags);
    c.value = prot;
    // Stands for "no such buffer" until the search below finds one whose offset equals the
    // caller's.
    c.index = UINT32_MAX;
    vAfterFork();
    int err = 0;
    for (uint32_t i = 0; i < m_grBufs.size() && m_u32Memory == V4L2_MEMORY_MMAP; ++i)
        if (static_cast<off_t>(m_grBufs[i].m_u32Offset) == off) c.index = i;
    if (m_bGone) {
        err = ENODEV;
    } else if ((err = nMatchFault(c)) != 0) {
    } else if (m_u32Memory != V4L2_MEMORY_MMAP || !(flags & MAP_SHARED) || !(prot & PROT_READ) ||
               c.index == UINT32_MAX || len == 0 ||
               pageAlign(len) > pageAlign(m_grBufs[c.index].m_u32Length)) {
        // Lengths are compared in whole pages, as mappings are made of them. With 4096-byte pages
        // a 5000-byte buffer takes 8192: a request for 8000 fits, one for 8193 rounds up to 12288
        // and is refused.
        err = EINVAL;
    } else {
        // The caller's offset only names the buffer. Each buffer has a descriptor of its own, so
        // the real mapping starts at 0.
        void* p = ::mmap(addr, len, prot, flags, m_grBufs[c.index].m_mem.fd(), 0);
        if (p == MAP_FAILED) {
            err = errno;
        } else {
            out = p;
            // The caller keeps generation and index and gives them back to vUnmapped, which needs
            // both to find the right count.
            g = m_u64Gen;
            index = c.index;
            ++m_grBufs[c.index].m_nMaps;
            ++m_nLiveMaps;
            vChanged();
        }
    }
    vLog(c, err);
    return err;
}

// Does the bookkeeping only; nothing is unmapped here. A mapping may outlive its buffers: if the
// generation has moved on, the same index means a different buffer, so only the total goes down.
void Device::Impl::vUnmapped(uint64_t g, uint32_t index, void* addr, size_t len) {
    std::lock_guard lk(m_mtx);
    --m_nLiveMaps;
    if (g == m_u64Gen && index < m_grBufs.size()) --m_grBufs[index].m_nMaps;
    Call c;
    c.request = kMunmap;
    c.index = index;
    c.userptr = reinterpret_cast<uintptr_t>(addr);
    c.length = len;
    vLog(c, 0);
    vChanged();
}

// Waits once, without a predicate, so a wakeup may be spurious and the caller must check its
// condition again in a loop. Returns false if the thread was marked as cancelled while it waited.
bool Device::Impl::bWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lk) {
    BlockedThread self{pthread_self()};
    // A pointer to this stack frame, entered and removed under the lock, so the list holds no
    // thread that has already returned.
    m_grBlocked.push_back(&self);
    cv.wait(lk);
    std::erase(m_grBlocked, &self);
    return !self.m_bCancelled;
}

void Device::Impl::vForkedChild() {
    // No thread of the parent's but this one is here: whoever the parent's
    // condition variables and counters recorded as waiting is not.
    new (&m_cvDone) std::condition_variable;
    new (&m_cvGen) std::condition_variable;
    new (&m_cvState) std::condition_variable;
    new (&m_cvEvent) std::condition_variable;
    new (&m_thGenerator) std::thread;  // the parent's generator; STREAMON starts ours
    m_nStateWaiters = 0;
    m_nDqWaiters = 0;
    m_nPollWaiters = 0;
    m_bGenWaiting = false;
    m_grBlocked.clear();
    if (!m_pShared) return;
    // The state file's descriptor is the parent's open file, and with it
    // the lock that says the queue's owner lives: ours goes now (the
    // parent's lock then ends with the parent), a new one at our first call.
    if (m_u64Owner != 0 && m_u64Owner != kForeignOwner) {
        // Remembers which handle held the queue, while the foreign owner set next keeps this
        // process from using it. vAfterFork gives it back when it can.
        m_u64InheritedOwner = m_u64Owner;
        m_u64Owner = kForeignOwner;
    }
    m_pShared.reset();
    m_bSharedLost = true;
}

// Catches up on what vForkedChild put off. Runs with m_mtx held at the start of open, close, ioctl
// and mmap, before they look at the owner or the shared state.
void Device::Impl::vAfterFork() {
    if (m_bSharedLost) {
        // Cleared first, so the state file is opened once per fork and not again on each call.
        m_bSharedLost = false;
        m_pShared = SharedState::pOpen(m_cfg.sharedState, *this);
    }
    if (m_u64InheritedOwner != 0 && m_pShared) {
        // The queue as it was at the fork is ours once the parent has closed
        // it or ended (until then our copy answers EBUSY, as a second
        // process's does).
        m_pShared->vEnter(*this, true);
        // Looked at only after vEnter, which brings in the other processes' view of the queue: 0
        // means that nobody holds it now.
        if (m_u64Owner == 0) {
            m_u64Owner = m_u64InheritedOwner;
            m_u64InheritedOwner = 0;
            vChanged();
        }
        m_pShared->vLeave(*this);
    }
    // Frames for a queue of ours that streams; never into the parent's.
    if (m_bStreaming && m_u64Owner != kForeignOwner) vEnsureGenerator();
}

// --- Device -----------------------------------------------------------------

Device::Device(Config cfg) : m_pImpl(std::make_unique<Impl>(std::move(cfg))) {}
// Defaulted here because unique_ptr needs the complete Impl type to delete it.
Device::~Device() = default;

// Runs fn under the lock and returns its result by value, so the caller gets a copy that later
// changes do not touch. fn may not call Device's own methods: m_mtx is not recursive.
template <class Fn>
auto Device::read(Fn fn) const {
    std::lock_guard lk(m_pImpl->m_mtx);
    return fn(std::as_const(*m_pImpl));
}

// fn runs with the lock held and must not call back into the Device. The controls are sorted again
// because fn may have added some. The current format, crop and interval are not derived anew from
// the changed configuration.
void Device::update(const std::function<void(Config&)>& fn) {
    std::lock_guard lk(m_pImpl->m_mtx);
    fn(m_pImpl->m_cfg);
    vSortById(m_pImpl->m_cfg.controls);
    m_pImpl->vChanged();
}

Config Device::config() const {
    return read([](const Impl& i) { return i.m_cfg; });
}

void Device::setCaps(uint32_t capabilities, uint32_t deviceCaps) {
    update([&](Config& c) {
        c.capabilities = capabilities;
        c.deviceCaps = deviceCaps;
    });
}
void Device::setGrantedBuffers(int n) {
    update([&](Config& c) { c.grantedBuffers = n; });
}
void Device::setMmapSupported(bool on) {
    update([&](Config& c) { c.mmap = on; });
}
void Device::setUserptrSupported(bool on) {
    update([&](Config& c) { c.userptr = on; });
}
void Device::setControlFlags(uint32_t id, uint32_t flags) {
    std::lock_guard lk(m_pImpl->m_mtx);
    // Replaces the whole flags word; flags to be kept must be passed again.
    ctrlNamed(*m_pImpl, id).flags = flags;
}
void Device::setMenuHoles(uint32_t id, const std::vector<int64_t>& indices) {
    std::lock_guard lk(m_pImpl->m_mtx);
    Control& c = ctrlNamed(*m_pImpl, id);
    // The other entries keep their indices: removing 1 from 0 to 3 leaves 0, 2 and 3. An index
    // that is not there is ignored.
    for (int64_t i : indices) c.menu.erase(i);
}
void Device::setStandards(v4l2_std_id inputStd, std::vector<Standard> standards) {
    update([&](Config& c) {
        c.inputStd = inputStd;
        c.standards = std::move(standards);
    });
}

void Device::addFault(const Fault& f) {
    std::lock_guard lk(m_pImpl->m_mtx);
    // A fault with times 0 is dropped here, because nMatchFault would never count it down and so
    // would apply it forever.
    if (f.times != 0) m_pImpl->m_grFaults.push_back(f);
}
void Device::failNext(uint32_t request, int error, int times) {
    Fault f;
    f.request = request;
    f.error = error;
    f.times = times;
    addFault(f);
}
void Device::failAlways(uint32_t request, int error) { failNext(request, error, kAlways); }
// The fault is returned before the handler runs, so the interrupted request has not taken effect
// and can simply be repeated.
void Device::interrupt(uint32_t request, int times) { failNext(request, EINTR, times); }
// The index is matched against the one in the call, not against a running number: failing
// VIDIOC_QBUF at 2 lets buffers 0 and 1 through, however often they are queued.
void Device::failAt(uint32_t request, uint32_t index, int error, int times) {
    Fault f;
    f.request = request;
    f.error = error;
    f.times = times;
    f.index = index;
    addFault(f);
}
void Device::clearFaults() {
    std::lock_guard lk(m_pImpl->m_mtx);
    m_pImpl->m_grFaults.clear();
}

// Holds the first logLimit calls since the last clearLog; use count() for totals beyond that.
std::vector<Call> Device::calls() const {
    return read([](const Impl& i) { return i.m_grCalls; });
}
std::vector<Call> Device::calls(uint32_t request) const {
    return read([&](const Impl& i) {
        std::vector<Call> v;
        for (const Call& c : i.m_grCalls)
            if (c.request == request) v.push_back(c);
        return v;
    });
}
size_t Device::count(uint32_t request) const {
    return read([&](const Impl& i) {
        auto it = i.m_grCounts.find(request);
        return it == i.m_grCounts.end() ? size_t{0} : it->second;
    });
}
// Serial numbers are not reset, so calls logged afterwards still sort behind earlier copies of the
// log.
void Device::clearLog() {
    std::lock_guard lk(m_pImpl->m_mtx);
    m_pImpl->m_grCalls.clear();
    m_pImpl->m_grCounts.clear();
}
void Device::setLogging(bool on) {
    std::lock_guard lk(m_pImpl->m_mtx);
    m_pImpl->m_bLogging = on;
}

std::vector<BufState> Device::bufferStates() const {
    return read([](const Impl& i) {
        std::vector<BufState> v;
        v.reserve(i.m_grBufs.size());
        for (const Buffer& b : i.m_grBufs) v.push_back(b.m_eState);
        return v;
    });
}
size_t Device::buffers(BufState s) const {
    return read([&](const Impl& i) {
        return static_cast<size_t>(std::count_if(i.m_grBufs.begin(), i.m_grBufs.end(),
                                                 [&](const Buffer& b) { return b.m_eState == s; }));
    });
}
uint32_t Device::bufferCount() const {
    return read([](const Impl& i) { return static_cast<uint32_t>(i.m_grBufs.size()); });
}
uint32_t Device::memory() const {
    return read([](const Impl& i) { return i.m_u32Memory; });
}
bool Device::streaming() const {
    return read([](const Impl& i) { return i.m_bStreaming; });
}
bool Device::disconnected() const {
    return read([](const Impl& i) { return i.m_bGone; });
}
uint64_t Device::framesDelivered() const {
    return read([](const Impl& i) { return i.m_u64Delivered; });
}
uint64_t Device::framesLost() const {
    return read([](const Impl& i) { return i.m_u64Lost; });
}
int Device::openHandles() const {
    return read([](const Impl& i) { return static_cast<int>(i.m_grFiles.size()); });
}
// Threads blocked in a dequeue and those in a poll are counted together, so waitForDequeueWaiter
// is satisfied by either.
int Device::dequeueWaiters() const {
    return read([](const Impl& i) { return i.m_nDqWaiters + i.m_nPollWaiters; });
}
// Includes mappings of buffer sets already released, as only vUnmapped lowers this total.
size_t Device::liveMappings() const {
    return read([](const Impl& i) { return static_cast<size_t>(i.m_nLiveMaps); });
}
v4l2_pix_format Device::format() const {
    return read([](const Impl& i) { return i.m_fmt; });
}
v4l2_fract Device::frameInterval() const {
    return read([](const Impl& i) { return i.m_fractInterval; });
}
v4l2_rect Device::crop() const {
    return read([](const Impl& i) { return i.m_rectCrop; });
}
uint64_t Device::settingsChanges() const {
    return read([](const Impl& i) { return i.m_u64SettingsGen; });
}

// Throws std::invalid_argument for an id the device lacks, as ctrlNamed does.
int64_t Device::controlValue(uint32_t id) const {
    std::lock_guard lk(m_pImpl->m_mtx);
    return ctrlNamed(*m_pImpl, id).value;
}

bool Device::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Called without the lock, so pred can use the Device's getters, which take it themselves.
        // It is tried before the deadline is looked at, hence at least once even with a timeout of
        // 0.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lk(m_pImpl->m_mtx);
        // Version and waiter count are taken under one lock, so any later vChanged both differs
        // from v and sees that it must notify.
        const uint64_t v = m_pImpl->m_u64Version;
        ++m_pImpl->m_nStateWaiters;
        // The short slice covers a change between pred() and taking the lock.
        m_pImpl->m_cvState.wait_for(lk, std::chrono::milliseconds(5),
                                    [&] { return m_pImpl->m_u64Version != v; });
        --m_pImpl->m_nStateWaiters;
    }
}

bool Device::waitForDequeueWaiter(std::chrono::milliseconds timeout) const {
    return waitUntil([this] { return dequeueWaiters() > 0; }, timeout);
}

}  // namespace v4l2model
