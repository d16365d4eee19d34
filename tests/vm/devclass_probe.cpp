// The device class against the kernel's vivid driver, run inside the test
// guest. vivid is loaded as two instances: /dev/video0 single-planar with its
// four default inputs (0 webcam, 1 TV, 2 S-Video, 3 HDMI), /dev/video1
// multi-planar only. What the kernel answers is read back with plain ioctls
// on a descriptor of our own, so every expectation comes from the kernel.
// Prints "ok: ..." or "FAIL: ..." per check, then "devclass: N passed, M failed".

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/buffer_check.h"
#include "testsupport/cam_access.h"
#include "testsupport/stdout_capture.h"
#include "testsupport/unique_fd.h"

namespace {

const char* const kDev = "/dev/video0";
const char* const kMplaneDev = "/dev/video1";
// These numbers go straight into VIDIOC_S_INPUT, so they hold as long as vivid is loaded with its
// inputs in the order given above.
constexpr int kWebcam = 0;
constexpr int kTv = 1;
constexpr int kHdmi = 3;

// check() is where both counters change. main derives the exit status from g_failed, so a result
// printed without check() cannot fail the run.
int g_passed = 0;
int g_failed = 0;

// The conditional yields a reference to one of the two counters, which is then incremented. The
// result is returned so callers can stop, or skip follow-up checks, when a precondition did not
// hold. The flush puts each verdict out before the next step runs, so a crash there does not
// swallow it.
bool check(bool ok, const std::string& what) {
    printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    fflush(stdout);
    ++(ok ? g_passed : g_failed);
    return ok;
}

// Escapes newlines so that a check stays on one output line: a captured "initMem()" plus newline
// is shown with a literal backslash and n. Overload resolution prefers this function to the
// template below for std::string; other types pass through unchanged.
std::string shown(const std::string& v) {
    std::string s;
    for (char c : v) s += c == '\n' ? std::string("\\n") : std::string(1, c);
    return s;
}
template <class T>
T shown(const T& v) {
    return v;
}

// Both values deduce the same T, so callers must pass matching types. That is why string literals
// are wrapped in std::string and pixel format constants are cast to uint32_t at the call sites.
template <class T>
bool checkEq(const T& got, const T& want, const std::string& what) {
    std::ostringstream s;
    s << what << " (got " << shown(got) << ", want " << shown(want) << ")";
    return check(got == want, s.str());
}

// What a call prints on stdout, with the call's exception (if any) kept.
using outcome = tavrel::test::Outcome;
using tavrel::test::run;

// Passes when both the exception's kind and its full text match. An empty kind means that the call
// threw nothing, which fails here and is reported as "no exception".
bool checkThrows(const outcome& r, const std::string& type, const std::string& what,
                 const std::string& label) {
    return check(r.kind == type && r.what == what,
                 label + ": throws " + type + " \"" + what + "\" (got " +
                     (r.kind.empty() ? "no exception" : r.kind + " \"" + r.what + "\"") + ")");
}

// Success means two things at once: no exception and not one byte on stdout. The label names
// whichever of them was violated.
bool checkQuiet(const outcome& r, const std::string& label) {
    return check(r.kind.empty() && r.out.empty(),
                 label + ": succeeds silently" +
                     (r.kind.empty() ? "" : " (threw " + r.kind + " \"" + r.what + "\")") +
                     (r.out.empty() ? "" : " (printed \"" + r.out + "\")"));
}

// Counts the lines that match rx from end to end. With the pattern for "Buf: 0" to "Buf: 11", the
// line "Buf: 11" counts, while "Buf: 12" and "Frame 5 Idx = 3" do not. getline strips the newline,
// so patterns must not include one.
int countLines(const std::string& text, const std::regex& rx) {
    int n = 0;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);)
        if (std::regex_match(line, rx)) ++n;
    return n;
}

// Kernel name fields have a fixed size. strnlen stops at the first NUL or at the end of the field,
// so a name that fills the field is not read past its end. The two overloads exist because some
// V4L2 structs use unsigned char for names and others use char.
std::string str(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), n));
}
std::string str(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Text beyond 511 characters is cut off, not reported. The attribute lets the compiler check
// arguments against the format string, so std::string values must be passed through c_str().
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Our own descriptor for reading back what the kernel did.
class rawDev {
public:
    // In V4L2 the selected input and the capture format belong to the device and not to a
    // descriptor. This object can therefore switch the input for a camera under test and read back
    // the format that camera set. It never requests buffers, so it does not compete for the
    // streaming queue.
    explicit rawDev(const char* path) : m_fd(open(path, O_RDWR)) {
        if (!m_fd) throw std::runtime_error(std::string("open ") + path + ": " + strerror(errno));
    }

    // Turns ioctl's -1 plus errno into a single value: 0 for success, otherwise the error number.
    // Callers compare with 0 and need not read errno themselves.
    int io(unsigned long req, void* arg) const {
        return ioctl(m_fd.nGet(), req, arg) == 0 ? 0 : errno;
    }

    // Throws instead of returning an error because the checks that follow would be judged against
    // the wrong input. Called outside run(), the exception ends the probe in main's handler.
    void setInput(int n) const {
        if (io(VIDIOC_S_INPUT, &n) != 0) throw std::runtime_error("S_INPUT " + std::to_string(n));
    }
    v4l2_format format() const {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io(VIDIOC_G_FMT, &f) != 0) throw std::runtime_error("G_FMT");
        return f;
    }
    // An empty result means the kernel refused the query. The crop tests use that to tell an input
    // without cropping from one that has it.
    std::optional<v4l2_rect> selection(uint32_t target) const {
        v4l2_selection s{};
        s.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        s.target = target;
        if (io(VIDIOC_G_SELECTION, &s) != 0) return std::nullopt;
        return s.r;
    }
    // Looks up exactly this id, without the NEXT flags. A control that exists but is flagged
    // disabled counts as absent, so testControls then expects the call on it to fail.
    std::optional<v4l2_query_ext_ctrl> control(uint32_t id) const {
        v4l2_query_ext_ctrl q{};
        q.id = id;
        if (io(VIDIOC_QUERY_EXT_CTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED))
            return std::nullopt;
        return q;
    }
    std::optional<v4l2_query_ext_ctrl> controlNamed(const std::string& name) const {
        for (const auto& q : controls())
            if (str(q.name, sizeof q.name) == name) return q;
        return std::nullopt;
    }
    // Walks the control list with the NEXT flags, which ask for the first control whose id is
    // above the given one. The reply overwrites q.id with the id found, so each round clears the
    // struct and puts the flags back on that id; without them the same control would be returned
    // again. The walk ends when the kernel finds no higher id. Disabled controls are not filtered
    // out here.
    std::vector<v4l2_query_ext_ctrl> controls() const {
        std::vector<v4l2_query_ext_ctrl> all;
        v4l2_query_ext_ctrl q{};
        q.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        while (io(VIDIOC_QUERY_EXT_CTRL, &q) == 0) {
            all.push_back(q);
            const uint32_t id = q.id;
            q = v4l2_query_ext_ctrl{};
            q.id = id | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        }
        return all;
    }
    int value(uint32_t id) const {
        v4l2_control c{};
        c.id = id;
        if (io(VIDIOC_G_CTRL, &c) != 0) throw std::runtime_error(fmt("G_CTRL %08x", id));
        return c.value;
    }
    // For button controls the kernel ignores the value and acts on the write itself, so the zero
    // left in the struct is enough.
    int press(uint32_t id) const {
        v4l2_control c{};
        c.id = id;
        return io(VIDIOC_S_CTRL, &c);
    }

private:
    tavrel::test::UniqueFd m_fd;
};

// The device class with its protected state in view.
using probeCam = tavrel::test::CamAccess;

// Checks every dequeued buffer as v4l2-compliance would, and that vivid's
// picture arrived.
class bufferCheck : public v4lImageProcessor {
public:
    // Holds a reference to cam, so cam must outlive this object. The rules are fetched once, here;
    // the tests construct the checker after bSetRes.
    explicit bufferCheck(const probeCam& cam) : m_cam(cam), m_chk(cam.rules()) {}

    // The camera calls this for a dequeued buffer once the object is passed to vSetProcessor.
    // Findings are collected and nothing is printed, because the calls happen inside run(), where
    // output belongs to the captured text; report() prints them later.
    bool bProcessImage(v4l2_buffer& b) override {
        m_chk.grCheck(b);
        // Keeps just the first few sequence numbers for the report. With single-digit numbers each
        // entry adds two characters, so " 0 1 2 3" reaches length 8 and the fifth is dropped.
        if (m_seqs.size() < 8) m_seqs += " " + std::to_string(b.sequence);
        // The index is used below to select a slot, so one beyond the buffer count must not get
        // that far. grCheck has already been given the buffer by then.
        if (b.index >= static_cast<uint32_t>(m_cam.nBuffers())) return true;
        m_indices.insert(b.index);
        // The test pattern is bars of several grey levels: real pixels arrived.
        const auto& slot = m_cam.slot(b.index);
        // Samples the top row of the first frame. Reading cols() bytes as cols() pixels relies on
        // the GREY format, which has one byte per pixel.
        if (m_chk.nFrames() == 1 && slot.m_pMem != nullptr) {
            std::set<uint8_t> levels;
            const auto* p = static_cast<const uint8_t*>(slot.m_pMem);
            for (int x = 0; x < m_cam.cols(); ++x) levels.insert(p[x]);
            m_nLevels = static_cast<int>(levels.size());
        }
        return true;
    }

    // Call this after run() has returned, so that the verdicts reach the real output.
    void report(const std::string& label) const {
        const auto& faults = m_chk.grProblems();
        // With fewer than two frames there is nothing to compare, so the check passes. From two
        // frames on, the last number must exceed the first; repeats in between are shown in the
        // label but do not fail this check.
        check(frames() < 2 || m_chk.u32LastSeq() > m_chk.u32FirstSeq(),
              label + fmt(": sequence advances from %u to %u (%d repeated)", m_chk.u32FirstSeq(),
                          m_chk.u32LastSeq(), m_chk.nRepeats()));
        check(faults.empty(),
              label + ": " + std::to_string(frames()) + " buffers pass the compliance checks" +
                  (faults.empty() ? "" : " (" + faults.front() + ")") +
                  fmt("; first flags %08x; sequences", m_chk.u32FirstFlags()) + m_seqs);
        // m_nLevels stays 0 when no first frame was sampled, so a stream that delivered nothing
        // fails here too. A blank row would give a single level.
        check(m_nLevels >= 4, label + ": the first frame's top row shows the test pattern (" +
                                  std::to_string(m_nLevels) + " grey levels)");
    }
    int frames() const { return m_chk.nFrames(); }
    size_t distinctIndices() const { return m_indices.size(); }

private:
    const probeCam& m_cam;
    tavrel::test::BufferChecker m_chk;
    int m_nLevels = 0;
    std::set<uint32_t> m_indices;
    std::string m_seqs;
};

// The count includes ".", ".." and the descriptor opendir itself holds: with 0, 1 and 2 open the
// result is 6. The surplus is the same on each call, so compare two results and do not read one as
// an absolute number.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// ---------------------------------------------------------------------------

void testConstruction() {
    // A destructor does not run for an object whose constructor threw, so a descriptor opened
    // before the failure has to be released on the way out. Comparing counts around three failing
    // constructions, two of which name nodes that exist, would expose a leak.
    const int before = openDescriptors();
    checkThrows(run([] { probeCam c("/dev/no-such-camera", v4lcam::eMTUserptr); }),
                "invalid_argument", "invalid file", "a missing node");
    checkThrows(run([] { probeCam c("/dev/null", v4lcam::eMTUserptr); }), "invalid_argument",
                "invalid file", "a node that is no V4L2 device");
    checkThrows(run([] { probeCam c(kMplaneDev, v4lcam::eMTUserptr); }), "invalid_argument",
                "dev not capable of VIDEO Capture", "vivid's multi-planar-only instance");
    checkEq(openDescriptors(), before, "failed constructions leave no descriptor open");

    auto r = run([] {
        probeCam c(kDev, v4lcam::eMTUserptr);
        // Thrown inside run(), this surfaces as the outcome's kind and makes the checkQuiet below
        // fail. Twelve buffers is also what the "Buf: 0" to "Buf: 11" pattern in testStreaming
        // relies on.
        if (c.nBuffers() != 12) throw std::logic_error("nBuffers");
    });
    // Never streamed: REQBUFS(0) succeeds, so the destructor prints nothing.
    checkQuiet(r, "construct and destroy on vivid");
}

// Exercises three answers to a format request: a size adjusted by the kernel, a pixel format
// replaced by the kernel, and a request granted as asked. The stored values are compared with what
// raw reads back from the same device.
void testFormats(const rawDev& raw) {
    raw.setInput(kWebcam);
    probeCam cam(kDev, v4lcam::eMTUserptr);
    auto r = run([&] { cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY); });
    checkQuiet(r, "webcam: bSetRes(1280, 800, GREY)");
    const v4l2_format f = raw.format();
    // GREY takes one byte per pixel, so the expected image size is 1280 * 720 = 921600 bytes, not
    // the 1024000 that the requested 1280x800 would need.
    check(cam.cols() == 1280 && cam.rows() == 720 && cam.imgSize() == 1280 * 720,
          fmt("webcam: adjusted to the nearest webcam size 1280x720 (%dx%d, %d bytes)", cam.cols(),
              cam.rows(), cam.imgSize()));
    check(static_cast<uint32_t>(cam.cols()) == f.fmt.pix.width &&
              static_cast<uint32_t>(cam.rows()) == f.fmt.pix.height &&
              static_cast<uint32_t>(cam.imgSize()) == f.fmt.pix.sizeimage,
          "webcam: the stored size is the kernel's read-back format");
    checkEq(f.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_GREY),
            "webcam: GREY is kept");

    const uint32_t bogus = v4l2_fourcc('Z', 'Z', 'Z', 'Z');
    r = run([&] { cam.bSetRes(640, 480, bogus); });
    checkQuiet(r, "webcam: bSetRes with a pixel format vivid lacks");
    const v4l2_format g = raw.format();
    // The label prints the format code as its four bytes in memory. They have no terminating NUL,
    // so the precision in %.4s is what ends the read.
    check(g.fmt.pix.pixelformat != bogus && cam.pixFmt() == bogus,
          fmt("webcam: vivid substitutes %.4s, the object keeps the requested code",
              reinterpret_cast<const char*>(&g.fmt.pix.pixelformat)));
    // After a substitution pixFmt() no longer describes the buffer contents, but the width and
    // image size must, since buffers are sized from them.
    check(static_cast<uint32_t>(cam.cols()) == g.fmt.pix.width &&
              static_cast<uint32_t>(cam.imgSize()) == g.fmt.pix.sizeimage,
          fmt("webcam: the stored size follows the substitute (%dx%d)", cam.cols(), cam.rows()));

    raw.setInput(kHdmi);
    r = run([&] { cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY); });
    checkQuiet(r, "HDMI: bSetRes(1280, 800, GREY)");
    check(cam.cols() == 1280 && cam.rows() == 800 && cam.imgSize() == 1280 * 800,
          fmt("HDMI: 1280x800 accepted as asked (%dx%d, %d bytes)", cam.cols(), cam.rows(),
              cam.imgSize()));
}

void testCropAndSelection(const rawDev& raw) {
    raw.setInput(kWebcam);
    {
        probeCam cam(kDev, v4lcam::eMTUserptr);
        cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
        // This establishes the premise for the next two checks: where the kernel has no crop
        // rectangle, bSetCrop succeeds silently while bSetSelection throws.
        check(!raw.selection(V4L2_SEL_TGT_CROP_DEFAULT), "webcam: the kernel offers no cropping");
        checkQuiet(run([&] { cam.bSetCrop(640, 480); }), "webcam: bSetCrop");
        auto r = run([&] { cam.bSetSelection(0, 0, 640, 360); });
        checkThrows(r, "invalid_argument", "VIDIOC_S_SELECTION", "webcam: bSetSelection");
        std::smatch m;
        // The pattern splits the printed line into message and error number. The number is
        // converted back with strerror and must give the same message, so no particular errno is
        // assumed. If the line does not match, the && below keeps stoi away from an empty group.
        const bool printed =
            std::regex_match(r.out, m, std::regex(R"(Failed S_SELECTION: (.*) \((\d+)\)\n)"));
        check(printed && m[1] == strerror(std::stoi(m[2])),
              "webcam: bSetSelection prints the kernel's error: " +
                  r.out.substr(0, r.out.find('\n')));
    }

    raw.setInput(kHdmi);
    probeCam cam(kDev, v4lcam::eMTUserptr);
    cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
    const auto def = raw.selection(V4L2_SEL_TGT_CROP_DEFAULT);
    // The rest of the function dereferences def, so it cannot continue without one.
    if (!check(def.has_value(), "HDMI: the kernel offers cropping")) return;
    // Half the default size is certain to differ from the full rectangle, so the restore by
    // bSetCrop further down is visible.
    const uint16_t w = static_cast<uint16_t>(def->width / 2);
    const uint16_t h = static_cast<uint16_t>(def->height / 2);
    checkQuiet(run([&] { cam.bSetSelection(16, 8, w, h); }),
               fmt("HDMI: bSetSelection(16, 8, %u, %u)", w, h));
    auto crop = raw.selection(V4L2_SEL_TGT_CROP);
    check(crop && crop->left == 16 && crop->top == 8 && crop->width == w && crop->height == h,
          fmt("HDMI: the kernel crops to %dx%d at (%d,%d)", crop ? crop->width : 0,
              crop ? crop->height : 0, crop ? crop->left : 0, crop ? crop->top : 0));
    // The kernel is read back afterwards to show that bSetCrop(0, 0) means the default rectangle
    // and not an empty one.
    checkQuiet(run([&] { cam.bSetCrop(0, 0); }), "HDMI: bSetCrop");
    crop = raw.selection(V4L2_SEL_TGT_CROP);
    check(crop && crop->left == def->left && crop->top == def->top && crop->width == def->width &&
              crop->height == def->height,
          fmt("HDMI: bSetCrop restores the default rectangle %ux%u", def->width, def->height));
    // Out-of-range rectangles are the kernel's to clamp, not an error.
    checkQuiet(run([&] { cam.bSetSelection(65535, 65535, 65535, 65535); }),
               "HDMI: bSetSelection(65535, 65535, 65535, 65535)");
    crop = raw.selection(V4L2_SEL_TGT_CROP);
    const auto bounds = raw.selection(V4L2_SEL_TGT_CROP_BOUNDS);
    check(crop && bounds && crop->width <= bounds->width && crop->height <= bounds->height,
          "HDMI: the kernel clamps the oversized rectangle into its bounds");
    // The crop rectangle is device state and outlives cam. Resetting it keeps the clamped
    // rectangle from carrying over into the streaming tests.
    cam.bSetCrop(0, 0);
}

// Takes one camera through its whole life: stream, inspect the buffers, be refused a format
// change, refuse a second owner, stop, stop again, and restart. The order matters, because the
// EBUSY checks need the buffers allocated by the first bStart.
void testStreaming(const rawDev& raw, int input, bool bMmap, int nFrames) {
    const std::string label =
        std::string(input == kHdmi ? "HDMI" : "webcam") + (bMmap ? " mapped" : " user-pointer");
    raw.setInput(input);
    probeCam cam(kDev, bMmap ? v4lcam::eMTmmap : v4lcam::eMTUserptr);
    cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
    bufferCheck chk(cam);
    cam.vSetProcessor(&chk);

    auto r = run([&] {
        cam.bStart();
        for (int i = 0; i < nFrames; ++i) cam.WaitForFrame();
    });
    // Everything below presumes a running stream, so one failure here replaces a cascade of
    // misleading ones.
    if (!check(r.kind.empty(), label + ": streams " + std::to_string(nFrames) + " frames" +
                                   (r.kind.empty() ? "" : " (threw \"" + r.what + "\")")))
        return;
    chk.report(label);
    check(cam.streaming(), label + ": streaming is on");
    // For 1280x800 this is "Allocating 1024000 byte buffers". In user-pointer mode rfind at
    // position 0 requires it at the very start, and the search from offset 1 rules out a second
    // one.
    const std::string alloc = fmt("Allocating %d byte buffers\n", cam.imgSize());
    if (bMmap)
        check(r.out.find("Allocating") == std::string::npos, label + ": no allocation line");
    else
        check(r.out.rfind(alloc, 0) == 0 && r.out.find("Allocating", 1) == std::string::npos,
              label + ": prints \"" + alloc.substr(0, alloc.size() - 1) + "\" once, first");
    // The pattern admits indices 0 to 11, so a line with an index outside the twelve buffers is
    // not counted and the total falls short of nFrames.
    checkEq(countLines(r.out, std::regex(R"(Buf: ([0-9]|1[01]))")), nFrames,
            label + ": one \"Buf: %d\" line per frame");
    for (int i = 0; i < cam.nBuffers(); ++i) {
        const auto& s = cam.slot(static_cast<uint32_t>(i));
        // A slot must hold a full image and be a whole number of pages. With 4096-byte pages,
        // 921600 bytes is exactly 225 pages and 1024000 is 250. The last term ties the memory type
        // to the requested mode in both directions.
        const bool ok = s.m_pMem != nullptr && s.m_nSize >= static_cast<size_t>(cam.imgSize()) &&
                        s.m_nSize % static_cast<size_t>(getpagesize()) == 0 &&
                        (s.m_eType == v4lcam::eMTmmap) == bMmap;
        if (!check(ok, fmt("%s: slot %d holds %zu bytes of %s memory", label.c_str(), i, s.m_nSize,
                           bMmap ? "mapped" : "managed")))
            break;
        // With 12 buffers i becomes 10 here, and the loop's increment makes it 11, the last slot.
        if (i == 0) i = cam.nBuffers() - 2;  // first and last are enough to show it
    }

    // While this descriptor owns the queue, the kernel refuses others.
    r = run([&] { cam.bSetRes(640, 480, V4L2_PIX_FMT_GREY); });
    checkThrows(r, "invalid_argument", "Invalid video format", label + ": bSetRes while streaming");
    // On Linux this reads "Error = Device or resource busy (16)". The text comes from strerror and
    // so follows the guest's C library.
    checkEq(r.out, fmt("Error = %s (%d)\n", strerror(EBUSY), EBUSY),
            label + ": bSetRes prints the kernel's EBUSY");
    // A refused request must leave the stored size alone, since the running stream still uses
    // buffers of that size.
    check(cam.cols() == 1280, label + ": the failed bSetRes keeps the old size");
    {
        // An optional lets the test choose the moment of destruction, so that the destructor's
        // output can be captured by run() below.
        std::optional<probeCam> other;
        other.emplace(kDev, bMmap ? v4lcam::eMTmmap : v4lcam::eMTUserptr);
        r = run([&] { other->bStart(); });
        checkThrows(r, "invalid_argument", strerror(EBUSY), label + ": a second owner's bStart");
        // Compares the first line alone. If nothing was printed, find returns npos, npos + 1 wraps
        // to 0, and the empty string fails the comparison.
        checkEq(r.out.substr(0, r.out.find('\n') + 1), std::string("initMem()\n"),
                label + ": the refused buffer request prints \"initMem()\"");
        r = run([&] { other.reset(); });
        // The queue still belongs to cam, so the release attempted by this destructor is refused
        // as well and gets reported. Compare testConstruction, where the release succeeds and the
        // destructor is silent.
        checkEq(r.out, std::string("~v4lcam() clearing buffers\n"),
                label + ": the second owner's destructor reports the refused release");
    }

    r = run([&] { cam.bStop(); });
    checkQuiet(r, label + ": bStop");
    check(!cam.streaming(), label + ": streaming is off");
    // Stopping must be repeatable: the second call finds streaming already off and may neither
    // throw nor print.
    checkQuiet(run([&] { cam.bStop(); }), label + ": a second bStop");
    // vb2 counts a queue as busy while it has buffers, streaming or not;
    // only releasing them (REQBUFS 0, at destruction) frees the format.
    r = run([&] { cam.bSetRes(640, 480, V4L2_PIX_FMT_GREY); });
    checkThrows(r, "invalid_argument", "Invalid video format",
                label + ": bSetRes after bStop, buffers still allocated");
    checkEq(r.out, fmt("Error = %s (%d)\n", strerror(EBUSY), EBUSY),
            label + ": the kernel answers EBUSY");

    // A restart asks the kernel for buffers anew while the old ones exist.
    bufferCheck again(cam);
    cam.vSetProcessor(&again);
    r = run([&] {
        cam.bStart();
        for (int i = 0; i < 3; ++i) cam.WaitForFrame();
        cam.bStop();
    });
    check(
        r.kind.empty() && again.frames() == 3,
        label + ": restart streams again" + (r.kind.empty() ? "" : " (threw \"" + r.what + "\")"));
    // Without frames, the report would add a test-pattern failure to the restart failure already
    // recorded.
    if (again.frames() > 0) again.report(label + " restart");
    // Locals are destroyed in reverse order, so again goes before cam. Clearing the pointer keeps
    // cam from holding the address of a destroyed object.
    cam.vSetProcessor(nullptr);
}

void testNoProcessor(const rawDev& raw) {
    raw.setInput(kHdmi);
    probeCam cam(kDev, v4lcam::eMTmmap);
    cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
    auto r = run([&] {
        cam.bStart();
        cam.WaitForFrame();
        cam.bStop();
    });
    // The back-reference requires the same buffer index in both lines, as in "Buf: 0" followed by
    // "Frame 7 Idx = 0". The whole output must match, so a third line would fail.
    check(r.kind.empty() &&
              std::regex_match(r.out, std::regex(R"(Buf: (\d+)\nFrame \d+ Idx = \1\n)")),
          "no processor: \"Buf: %d\" then \"Frame %u Idx = %d\" (" + r.out.substr(0, 40) + ")");
}

// Controls vivid has must work; the ones it lacks fail with the exact text.
void testControls(const rawDev& raw) {
    raw.setInput(kWebcam);
    probeCam cam(kDev, v4lcam::eMTUserptr);
    // One row per call. cid decides whether the call should succeed, message is the exact
    // exception text expected when vivid lacks the control, and effect is null where there is no
    // value to read back.
    struct op {
        const char* label;
        uint32_t cid;
        std::function<void()> call;
        const char* message;
        std::function<bool()> effect;  // checked when the control exists
    };
    // Fetched before the table because a row's effect compares the clamped gain with this maximum.
    // The lambdas capture it by reference.
    const auto gainMax = raw.control(V4L2_CID_GAIN);
    // The rows run in order and depend on it: automatic gain is switched off before the manual
    // gains are set and read back, and on again afterwards. Moving a gain row past that point
    // would let automatic gain interfere with the value.
    const op ops[] = {
        {"flipVert(true)", V4L2_CID_VFLIP, [&] { cam.flipVert(true); }, "V4L2_CID_VFLIP",
         [&] { return raw.value(V4L2_CID_VFLIP) == 1; }},
        {"flipVert(false)", V4L2_CID_VFLIP, [&] { cam.flipVert(false); }, "V4L2_CID_VFLIP",
         [&] { return raw.value(V4L2_CID_VFLIP) == 0; }},
        {"flipHoriz(true)", V4L2_CID_HFLIP, [&] { cam.flipHoriz(true); }, "V4L2_CID_HFLIP",
         [&] { return raw.value(V4L2_CID_HFLIP) == 1; }},
        {"flipHoriz(false)", V4L2_CID_HFLIP, [&] { cam.flipHoriz(false); }, "V4L2_CID_HFLIP",
         [&] { return raw.value(V4L2_CID_HFLIP) == 0; }},
        {"bSetAutoGain(false)", V4L2_CID_AUTOGAIN, [&] { cam.bSetAutoGain(false); },
         "V4L2_CID_AUTOGAIN", [&] { return raw.value(V4L2_CID_AUTOGAIN) == 0; }},
        {"bSetGain(37)", V4L2_CID_GAIN, [&] { cam.bSetGain(37); }, "V4L2_CID_GAIN",
         [&] { return cam.nGetGain() == 37; }},
        // The kernel clamps integer controls into range rather than refusing.
        {"bSetGain(100000)", V4L2_CID_GAIN, [&] { cam.bSetGain(100000); }, "V4L2_CID_GAIN",
         [&] { return gainMax && cam.nGetGain() == gainMax->maximum; }},
        {"bSetAutoGain(true)", V4L2_CID_AUTOGAIN, [&] { cam.bSetAutoGain(true); },
         "V4L2_CID_AUTOGAIN", [&] { return raw.value(V4L2_CID_AUTOGAIN) == 1; }},
        {"nGetGain()", V4L2_CID_GAIN, [&] { cam.nGetGain(); }, "V4L2_CID_GAIN", nullptr},
        {"bSetAutoExposure(true)", V4L2_CID_EXPOSURE_AUTO, [&] { cam.bSetAutoExposure(true); },
         "V4L2_CID_EXPOSURE_AUTO", nullptr},
        {"bSetAutoExposure(false)", V4L2_CID_EXPOSURE_AUTO, [&] { cam.bSetAutoExposure(false); },
         "V4L2_CID_EXPOSURE_AUTO", nullptr},
        {"bSetExposure(100)", V4L2_CID_EXPOSURE, [&] { cam.bSetExposure(100); },
         "set V4L2_CID_EXPOSURE", nullptr},
        {"nGetExposure()", V4L2_CID_EXPOSURE, [&] { cam.nGetExposure(); }, "get V4L2_CID_EXPOSURE",
         nullptr},
        {"bSetISO(0)", V4L2_CID_ISO_SENSITIVITY_AUTO, [&] { cam.bSetISO(0); },
         "V4L2_CID_ISO_SENSITIVITY_AUTO", nullptr},
        {"bSetISO(100)", V4L2_CID_ISO_SENSITIVITY_AUTO, [&] { cam.bSetISO(100); },
         "V4L2_CID_ISO_SENSITIVITY_AUTO", nullptr},
    };
    int present = 0, absent = 0;
    for (const op& o : ops) {
        const auto r = run(o.call);
        const std::string label = std::string("control ") + o.label;
        // The kernel is asked about each control, so the table does not record which ones vivid
        // has. A control that a driver gains or loses moves its rows to the other branch.
        if (raw.control(o.cid)) {
            ++present;
            if (checkQuiet(r, label + " (vivid has it)") && o.effect)
                check(o.effect(), label + ": the kernel holds the new value");
        } else {
            ++absent;
            checkThrows(r, "invalid_argument", o.message, label + " (vivid lacks it)");
            check(r.out.empty(), label + ": prints nothing");
        }
    }
    // If all controls were present, or all absent, one branch above would never have run and its
    // rule would go untested.
    check(
        present > 0 && absent > 0,
        fmt("controls: %d calls on controls vivid has, %d on controls it lacks", present, absent));
}

// Builds the exact text printCaps should produce. device_caps describes the opened node, while
// capabilities covers the whole physical device, so the two lines may differ; the named lines are
// derived from device_caps.
std::string expectedCaps(const rawDev& raw) {
    v4l2_capability cap{};
    raw.io(VIDIOC_QUERYCAP, &cap);
    std::string s = "Driver: " + str(cap.driver, sizeof cap.driver) + "\n" +
                    "card:   " + str(cap.card, sizeof cap.card) + "\n" +
                    fmt("ver:    %08x\ncaps:   %08x\ndevcaps:%08x\n", cap.version, cap.capabilities,
                        cap.device_caps);
    if (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) s += "        Video Capture\n";
    if (cap.device_caps & V4L2_CAP_STREAMING) s += "        Streaming\n";
    return s;
}

std::string expectedStandards(const rawDev& raw, int* nStandards) {
    v4l2_input in{};
    raw.io(VIDIOC_G_INPUT, &in.index);
    // ENUMINPUT describes the input whose index is in the struct, so G_INPUT has to fill that
    // index first.
    raw.io(VIDIOC_ENUMINPUT, &in);
    std::string s = "Current input " + str(in.name, sizeof in.name) + " supports:\n";
    *nStandards = 0;
    // Enumeration has no count; it ends at the first index the kernel rejects. An input without
    // standards rejects index 0, which leaves the heading alone.
    for (uint32_t i = 0;; ++i) {
        v4l2_standard st{};
        st.index = i;
        if (raw.io(VIDIOC_ENUMSTD, &st) != 0) break;
        // Both are bit sets, and one named standard may cover several bits, so any overlap counts
        // as support.
        if (st.id & in.std) {
            s += str(st.name, sizeof st.name) + "\n";
            ++*nStandards;
        }
    }
    return s;
}

void testDiagnostics(const rawDev& raw) {
    raw.setInput(kWebcam);
    probeCam cam(kDev, v4lcam::eMTUserptr);

    auto r = run([&] { cam.printCaps(); });
    check(r.kind.empty() && r.out == expectedCaps(raw),
          "printCaps prints vivid's identity and capabilities:\n" + r.out);
    check(r.out.find("Driver: vivid\n") == 0, "printCaps names the vivid driver");

    int n = 0;
    r = run([&] { cam.printStandards(); });
    // Must be built before the input is switched to TV below, because it describes whichever input
    // is current when called.
    const std::string webcamStd = expectedStandards(raw, &n);
    check(r.kind.empty() && r.out == webcamStd && n == 0,
          "printStandards on the webcam input: a heading and no standard (" +
              r.out.substr(0, r.out.size() - 1) + ")");
    raw.setInput(kTv);
    r = run([&] { cam.printStandards(); });
    const std::string tvStd = expectedStandards(raw, &n);
    check(r.kind.empty() && r.out == tvStd && n > 0,
          fmt("printStandards on the TV input lists its %d standards", n));
    raw.setInput(kWebcam);

    // The kernel's list, walked independently, is what must come out.
    std::string want;
    int menus = 0, holes = 0, compound = 0, intMenus = 0;
    std::string holeyMenu;
    for (const auto& q : raw.controls()) {
        if (q.flags & V4L2_CTRL_FLAG_DISABLED) continue;
        // The casts make the 64-bit limits match %lld regardless of which integer type the
        // platform uses for them.
        want += fmt("Control %08x - %s  Min: %lld  Max: %lld\n", q.id,
                    str(q.name, sizeof q.name).c_str(), static_cast<long long>(q.minimum),
                    static_cast<long long>(q.maximum));
        if (q.type >= V4L2_CTRL_COMPOUND_TYPES) ++compound;
        if (q.type == V4L2_CTRL_TYPE_INTEGER_MENU) ++intMenus;
        // Integer menus and compound controls contribute their heading line and nothing more. They
        // are counted above so that the checks at the end can prove vivid actually has such
        // controls.
        if (q.type != V4L2_CTRL_TYPE_MENU) continue;
        ++menus;
        want += "  Menu items:\n";
        std::string items;
        bool holey = false;
        for (long long i = q.minimum; i <= q.maximum; ++i) {
            v4l2_querymenu m{};
            m.id = q.id;
            m.index = static_cast<uint32_t>(i);
            // A rejected index is a hole in the menu, not the end of it. With limits 0 to 3 and
            // index 2 refused, items 0, 1 and 3 are expected, so the loop must run on to the
            // maximum.
            if (raw.io(VIDIOC_QUERYMENU, &m) == 0)
                items +=
                    fmt("    %-3d %s\n", static_cast<int>(i), str(m.name, sizeof m.name).c_str());
            else
                holey = true;
        }
        want += items;
        // The first menu with a hole is kept as a sample for the log, next to the count.
        if (holey) {
            ++holes;
            if (holeyMenu.empty())
                holeyMenu = fmt("Control %08x - %s", q.id, str(q.name, sizeof q.name).c_str()) +
                            "\n" + items;
        }
    }
    r = run([&] { cam.printControls(); });
    // The comparison is exact, including order. Both full texts are added to the label on a
    // mismatch, and left out otherwise.
    check(r.kind.empty() && r.out == want,
          fmt("printControls lists the kernel's %d enabled controls exactly",
              countLines(want, std::regex("Control .*"))) +
              (r.out == want ? "" : "\n--- printed:\n" + r.out + "--- kernel:\n" + want));
    // Guards the comparison above: without a menu that has holes, it would say nothing about how
    // printControls treats them.
    check(holes > 0, fmt("vivid has %d of %d menus with holes; printed only accepted items:\n%s",
                         holes, menus, holeyMenu.c_str()));
    check(compound > 0, fmt("the listing includes vivid's %d compound controls", compound));
    check(intMenus > 0, fmt("vivid's %d integer menus get no item list", intMenus));
    printf("--- printControls on vivid:\n%s---\n", r.out.c_str());
}

// vivid's error-injection buttons make the kernel fail requests for real.
void testInjectedErrors(const rawDev& raw) {
    raw.setInput(kHdmi);
    struct injection {
        const char* control;
        const char* label;
        std::function<void(probeCam&)> call;
        const char* type;
        std::string what;
        // Besides being expected output, this selects the handling in the loop: "STREAMON: " asks
        // for the printed error to be checked, and "Buf: " marks the case that presses its button
        // inside the call.
        std::string printedPrefix;
    };
    const injection cases[] = {
        {"Inject VIDIOC_REQBUFS Error", "bStart after a refused buffer request",
         [](probeCam& c) { c.bStart(); }, "invalid_argument",
         "video device does not support requested memory type", ""},
        {"Inject VIDIOC_QBUF Error", "bStart after a refused queue request",
         [](probeCam& c) { c.bStart(); }, "runtime_error", "Failed queuing video buffer", ""},
        {"Inject VIDIOC_STREAMON Error", "bStart after a refused stream on",
         [](probeCam& c) { c.bStart(); }, "runtime_error", "failed to start streaming",
         "STREAMON: "},
        {"Inject Fatal Streaming Error", "WaitForFrame after a fatal streaming error",
         [&raw](probeCam& c) {
             c.bStart();
             c.WaitForFrame();
             // Dereferenced below without a test, because the loop runs a case only after finding
             // the same control by name.
             const auto q = raw.controlNamed("Inject Fatal Streaming Error");
             raw.press(q->id);
             // The exception ends the loop. The bound of 100 means that an error that never comes
             // shows up as "no exception" in checkThrows and not as an endless loop.
             for (int i = 0; i < 100; ++i) c.WaitForFrame();
         },
         "runtime_error", fmt("failed to get buffer (%d): %s", EIO, strerror(EIO)), "Buf: "},
    };
    for (const auto& c : cases) {
        const auto q = raw.controlNamed(c.control);
        if (!check(q.has_value(), std::string("vivid offers \"") + c.control + "\"")) continue;
        // Each case gets a new camera, and its destructor at the end of the pass releases the
        // queue, so one injected failure does not shape the next case.
        probeCam cam(kDev, v4lcam::eMTUserptr);
        cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
        bufferCheck chk(cam);
        cam.vSetProcessor(&chk);
        // The fatal error is armed while streaming, the others before.
        if (c.printedPrefix != "Buf: ") raw.press(q->id);
        const auto r = run([&] { c.call(cam); });
        checkThrows(r, c.type, c.what, c.label);
        if (c.printedPrefix == "STREAMON: ")
            check(r.out.find(c.printedPrefix) != std::string::npos,
                  c.label + std::string(": prints ") + r.out.substr(r.out.find("STREAMON")));
        // After a bStart that failed, the object must not claim to be streaming. The fatal error
        // case is exempt, since there bStart had already succeeded.
        check(!cam.streaming() || c.printedPrefix == "Buf: ",
              std::string(c.label) + ": streaming state follows the kernel");
    }
}

}  // namespace

int main() {
    // Line buffering applies even when stdout is a pipe or file. It has to be set before anything
    // is written to the stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        // Opened first and kept open throughout, so it is already part of the descriptor count
        // that testConstruction starts from.
        rawDev raw(kDev);
        testConstruction();
        testFormats(raw);
        testCropAndSelection(raw);
        testStreaming(raw, kHdmi, false, 30);
        testStreaming(raw, kHdmi, true, 30);
        testStreaming(raw, kWebcam, false, 3);
        testNoProcessor(raw);
        testControls(raw);
        testDiagnostics(raw);
        testInjectedErrors(raw);
    } catch (const std::exception& e) {
        // An exception that escapes a test skips the remaining ones, yet counts as a failure, so
        // the summary is still printed and the exit status is nonzero.
        check(false, std::string("probe stopped: ") + e.what());
    }
    printf("devclass: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
