// A userspace model of a single-planar V4L2 video-capture driver.
//
// A test registers a Device at a path; from then on open() of that path (in
// this process) returns a real descriptor whose ioctl/mmap/close calls are
// answered by the model with the kernel's videobuf2 and V4L2-core rules.
// Every other path and descriptor goes to libc untouched.
//
// Everything here is thread-safe. The per-frame path (QBUF, frame delivery,
// DQBUF) takes one mutex and allocates nothing once the log has room.
//
//   v4l2model::ScopedDevice dev("/dev/video0");      // default GREY camera
//   dev->failNext(VIDIOC_STREAMON, EIO);             // script a fault
//   ... code under test opens "/dev/video0" ...
//   dev->deliverFrame();                             // one frame into the oldest queued buffer
//   EXPECT_EQ(dev->count(VIDIOC_QBUF), 12u);         // request log
#pragma once

#include <linux/videodev2.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace v4l2model {

// Pseudo request codes for the calls that are not ioctls. Real V4L2 codes
// always carry size bits, so these small values cannot collide with them.
inline constexpr uint32_t kOpen = 1;
inline constexpr uint32_t kClose = 2;
inline constexpr uint32_t kMmap = 3;
inline constexpr uint32_t kMunmap = 4;

// Requests are identified by the low 32 bits of the code, as the kernel does:
// an `int` request sign-extends on its way to ioctl(int, unsigned long, ...).
constexpr uint32_t code(unsigned long request) { return static_cast<uint32_t>(request); }

// "VIDIOC_QBUF", "open", ... or "0x........" for unknown codes.
std::string requestName(uint32_t request);
// The reverse, for the names requestName gives; nullopt for any other.
std::optional<uint32_t> requestCode(std::string_view name);

// Times value meaning "every matching call from now on".
inline constexpr int kAlways = -1;

// One scripted failure. A call matches when its request is `request` and
// every filter that is not -1 equals the call's field. The first `skip`
// matching calls succeed; the next `times` fail with `error` and have no
// effect on the device.
struct Fault {
    uint32_t request = 0;
    int error = EIO;
    int times = 1;
    int skip = 0;
    int64_t index = -1;   // QBUF, QUERYBUF, mmap (the buffer the offset names)
    int64_t id = -1;      // S_CTRL, G_CTRL, QUERYMENU, QUERY_EXT_CTRL, QUERYCTRL: control id
    int64_t memory = -1;  // REQBUFS, QBUF
    int64_t count = -1;   // REQBUFS
};

// One logged call. Fields are what the caller sent; for DQBUF the buffer
// fields are what the model answered, for REQBUFS `countOut` is the count
// granted. For mmap: offset, length, flags (MAP_*), value (PROT_*) and the
// buffer index (UINT32_MAX when the offset names none); for munmap: index,
// userptr (the address) and length. Fields the request does not carry are 0.
struct Call {
    uint64_t serial = 0;  // order across all requests of this device
    uint32_t request = 0;
    int result = 0;  // 0 (or the fd for open), -1 on failure
    int error = 0;   // errno when result is -1
    int fd = -1;
    uint32_t type = 0;
    uint32_t memory = 0;
    uint32_t count = 0;
    uint32_t countOut = 0;
    uint32_t index = 0;
    uint64_t userptr = 0;
    uint32_t offset = 0;  // MMAP offset; for mmap/munmap the file offset
    uint64_t length = 0;  // buffer length; for mmap/munmap the mapped length
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    uint32_t flags = 0;
    uint32_t id = 0;      // control id (S_CTRL, G_CTRL, QUERYMENU, QUERY*CTRL)
    int64_t value = 0;    // control value sent (S_CTRL) or answered (G_CTRL)
    uint32_t target = 0;  // selection target
    v4l2_rect rect{};     // crop/selection rectangle as sent
    uint32_t width = 0, height = 0, pixelformat = 0, field = 0, bytesperline = 0, sizeimage = 0;
    uint64_t stdId = 0;
    int openFlags = 0;
};

// Where a buffer is, as far as the driver is concerned.
enum class BufState {
    User,    // with userspace: never queued, dequeued, or returned by STREAMOFF
    Queued,  // queued in the driver, waiting to be filled
    Done,    // filled, waiting to be dequeued
};

struct Control {
    uint32_t id = 0;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    std::string name;
    int64_t minimum = 0;
    int64_t maximum = 0;
    uint64_t step = 1;
    int64_t defaultValue = 0;
    uint32_t flags = 0;
    int64_t value = 0;
    // Menu items by index (V4L2_CTRL_TYPE_MENU: names; INTEGER_MENU: the
    // decimal value). An index in [minimum, maximum] missing here is a hole:
    // QUERYMENU rejects it with EINVAL and S_CTRL refuses it.
    std::map<int64_t, std::string> menu;
};

struct Standard {
    v4l2_std_id id = 0;
    std::string name;
};

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PixelFormat {
    uint32_t fourcc = V4L2_PIX_FMT_GREY;
    uint32_t bitsPerPixel = 8;
    std::string description;
};

// The standard controls of the default device, in id order: the user and
// camera class controls, exposure, autogain, gain, hflip, vflip,
// exposure_auto (menu), ISO sensitivity, ISO auto (menu) and the sensor's own
// exposure control 0x009A200A.
std::vector<Control> defaultControls();

// A control class's own entry (V4L2_CTRL_TYPE_CTRL_CLASS): what QUERYCTRL lists
// for the class `id`, read-only and write-only as the kernel makes it.
Control classControl(uint32_t id, std::string name);

struct Config {
    std::string driver = "v4l2model";
    std::string card = "Model GREY camera";
    std::string busInfo = "platform:v4l2model";
    uint32_t version = 0x00060100;
    // The core adds the extended pixel format to every device it registers.
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT |
                            V4L2_CAP_DEVICE_CAPS;
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

    bool mmap = true;     // V4L2_MEMORY_MMAP supported
    bool userptr = true;  // V4L2_MEMORY_USERPTR supported
    uint32_t minBuffers = 1;
    uint32_t maxBuffers = 32;
    int grantedBuffers = -1;  // >= 0: REQBUFS with count > 0 grants exactly this

    std::vector<PixelFormat> formats = {{V4L2_PIX_FMT_GREY, 8, "8-bit Greyscale"},
                                        {V4L2_PIX_FMT_Y16, 16, "16-bit Greyscale"}};
    // Offered sizes; S_FMT picks the nearest (smallest |dw| + |dh|, first on ties).
    std::vector<Size> sizes = {{1280, 800}, {1280, 720}, {640, 480}, {640, 400}, {320, 200}};
    Size initialSize = {1280, 800};
    // Frame rates offered at every size (frames per second, fastest first):
    // ENUM_FRAMEINTERVALS lists them, S_PARM picks the nearest, and a paced
    // generator (startFrames with fps > 0) follows what S_PARM chose.
    std::vector<uint32_t> frameRates = {60, 30, 15};
    // Runs after the built-in adjustment on every S_FMT/TRY_FMT (and on the
    // initial format); may change anything, e.g. pixelformat or sizeimage.
    std::function<void(v4l2_pix_format&)> adjustFormat;
    // S_FMT answers EBUSY while buffers are allocated, not only while
    // streaming: what videobuf2 drivers do (vivid among them).
    bool fmtBusyWithBuffers = true;

    bool crop = true;  // CROPCAP/G_CROP/S_CROP/G_SELECTION/S_SELECTION supported (else cropError)
    // What the crop requests answer without crop support: ENODATA as a driver
    // whose current input cannot crop (vivid's webcam), ENOTTY as one that has
    // no crop operations at all.
    int cropError = ENODATA;
    v4l2_rect cropBounds = {0, 0, 1280, 800};
    v4l2_rect cropDefault = {0, 0, 1280, 800};
    Size cropMin = {16, 16};

    // No file at the path: open, stat and access answer ENOENT.
    bool absent = false;
    // A file that holds the format, crop, frame interval, control values and
    // the queue's owner for every process that uses it, so that they all see
    // one device (empty: this process's own device).
    std::string sharedState;

    std::string inputName = "Camera 0";
    v4l2_std_id inputStd = 0;         // standards of the single input (0: a sensor)
    std::vector<Standard> standards;  // what ENUMSTD lists; empty: ENODATA

    std::vector<Control> controls = defaultControls();

    // Whole-frame fill: each delivered frame is set to (sequence & 0xff)
    // before the header. Off by default to keep the frame path cheap.
    bool fillFrames = false;
    // Called for each frame before the header is written (the virtual
    // camera draws here). Runs with the device locked: do not call back.
    std::function<void(uint8_t* data, size_t bytes, uint32_t sequence, uint32_t index)> drawFrame;

    size_t logLimit = 200000;  // calls kept; later ones are counted, not stored
};

// The header the model writes at the start of every frame.
struct FrameHeader {
    uint32_t sequence;
    uint32_t index;
    uint32_t magic;  // kFrameMagic
};
inline constexpr uint32_t kFrameMagic = 0x4d4c3456;  // "V4LM"

// Sequence number from a delivered frame's first bytes.
uint32_t frameSequence(const void* frame);

struct FrameOptions {
    bool error = false;      // V4L2_BUF_FLAG_ERROR on the buffer
    uint32_t bytesused = 0;  // 0: sizeimage (capped at the buffer length)
};

class Device {
public:
    explicit Device(Config cfg = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // --- Scripting -----------------------------------------------------
    // Edit the configuration under the device lock (fn must not call back).
    void update(const std::function<void(Config&)>& fn);
    Config config() const;
    void setCaps(uint32_t capabilities, uint32_t deviceCaps);
    void setGrantedBuffers(int n);  // -1: as the kernel would
    void setMmapSupported(bool on);
    void setUserptrSupported(bool on);
    void setControlFlags(uint32_t id, uint32_t flags);
    void setMenuHoles(uint32_t id, const std::vector<int64_t>& indices);
    void setStandards(v4l2_std_id inputStd, std::vector<Standard> standards);

    void addFault(const Fault& f);
    void failNext(uint32_t request, int error, int times = 1);
    void failAlways(uint32_t request, int error);
    void interrupt(uint32_t request, int times);  // EINTR `times` times, then success
    void failAt(uint32_t request, uint32_t index, int error, int times = kAlways);
    void clearFaults();

    // --- Frames --------------------------------------------------------
    // One frame from the sensor: fills the oldest queued buffer and makes it
    // ready to dequeue. Returns false when not streaming, disconnected, or no
    // buffer is queued (the frame is lost, its sequence number consumed).
    bool deliverFrame(const FrameOptions& opt = {});
    unsigned deliverFrames(unsigned n);
    // A generator thread: `fps` frames per second (lost when no buffer is
    // queued), or with fps <= 0 as fast as buffers are queued. It runs in
    // the process that streams, from its STREAMON (or from now, when
    // streaming), so a forked child that streams has one of its own.
    void startFrames(double fps);
    void stopFrames();
    void setStalled(bool on);  // the generator delivers nothing while stalled
    // The device goes away: every call answers ENODEV from now on and a
    // blocked DQBUF wakes with ENODEV.
    void disconnect();

    // --- Inspection ----------------------------------------------------
    std::vector<Call> calls() const;
    std::vector<Call> calls(uint32_t request) const;
    size_t count(uint32_t request) const;  // exact even beyond logLimit
    void clearLog();
    void setLogging(bool on);  // off: nothing stored or counted

    std::vector<BufState> bufferStates() const;
    size_t buffers(BufState s) const;
    uint32_t bufferCount() const;  // allocated by the last REQBUFS
    uint32_t memory() const;       // 0 when no buffers
    bool streaming() const;
    bool disconnected() const;
    uint64_t framesDelivered() const;
    uint64_t framesLost() const;
    int openHandles() const;
    int dequeueWaiters() const;   // threads waiting for a frame now: in DQBUF, or in poll/select
    size_t liveMappings() const;  // user mappings of buffers not yet unmapped
    v4l2_pix_format format() const;
    v4l2_rect crop() const;
    v4l2_fract frameInterval() const;  // what G_PARM answers
    int64_t controlValue(uint32_t id) const;
    // Changes whenever the format, crop or a control value changed through
    // the shared state (by another process, or published by this one).
    uint64_t settingsChanges() const;

    // Wait until pred() is true (re-checked on every state change); false on
    // timeout. pred may call the accessors above.
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForDequeueWaiter(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;
    Impl& impl() { return *m_pImpl; }

private:
    // `fn(impl)` under the device lock: what most inspection calls are.
    template <class Fn>
    auto read(Fn fn) const;

    std::unique_ptr<Impl> m_pImpl;
};

// Register a device at `path` (throws std::invalid_argument if taken).
std::shared_ptr<Device> addDevice(const std::string& path, Config cfg = {});
// Unregister the path; descriptors already open keep working.
void removeDevice(const std::string& path);

// Registers on construction, stops the generator and unregisters on
// destruction.
class ScopedDevice {
public:
    explicit ScopedDevice(std::string path, Config cfg = {});
    ~ScopedDevice();
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;
    Device* operator->() const { return m_pDevice.get(); }
    Device& operator*() const { return *m_pDevice; }
    const std::shared_ptr<Device>& get() const { return m_pDevice; }
    const std::string& path() const { return m_strPath; }

private:
    std::string m_strPath;
    std::shared_ptr<Device> m_pDevice;
};

// Where Config::sharedState goes by default: the user's runtime directory
// (or /dev/shm), named after the user and the device path.
std::string defaultSharedStatePath(const std::string& devicePath);

// Model descriptors open in this process, over all devices.
int openModelDescriptors();

// Entry points for an interposer. Each returns false when the call is not the
// model's; the caller then passes it to libc.
namespace sys {
bool open(const char* path, int flags, int& result);
bool close(int fd, int& result);
bool ioctl(int fd, unsigned long request, void* arg, int& result);
bool mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off, void*& result);
// Called before libc's munmap; logs unmaps of model buffers.
void munmap(void* addr, size_t len);

// Hooks for a user of the core that registers its own device (the virtual
// camera). Both are read by the interposer without sanitizer
// instrumentation, so they are plain objects behind __atomic builtins.

// While held, every call goes straight to libc, whatever is registered: for
// a device set up from a load-time constructor, reachable only once it is
// whole (and never, if setting it up fails).
void holdCalls(bool held);

// Answers ioctls in place of sys::ioctl (nullptr: sys::ioctl again), so the
// user can keep its own bookkeeping around the model's answer. Consulted
// only while model descriptors are open; returns false for a descriptor
// that is not the model's (typically by passing sys::ioctl's false on),
// which then goes to libc. `result` and errno are what the caller sees.
using IoctlHandler = bool (*)(int fd, unsigned long request, void* arg, int& result);
void setIoctlHandler(IoctlHandler handler);
}  // namespace sys

}  // namespace v4l2model
