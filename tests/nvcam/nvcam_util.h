// Helpers for the threaded-camera tests: stdout capture, a recording frame
// consumer, a hang guard for destruction, and line parsing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nvcam.h"
#include "testsupport/gtest_support.h"
#include "v4l2model/v4l2model.h"

// The camera's stop state by name, for the tests' messages.
struct nvCameraAccess {
    static std::string stopState(const nvCamera& cam) { return cam.pszStopState(); }
};

namespace nvcamtest {

inline constexpr const char* kPath = "/dev/video0";
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 800;

// Every thread's output, from the support library; shown on failure.
using StdoutCapture = tavrel::test::gtest::StdoutCapture;

inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

inline std::vector<std::string> grep(const std::vector<std::string>& v, const std::string& re) {
    std::vector<std::string> out;
    const std::regex r(re);
    for (const auto& l : v)
        if (std::regex_match(l, r)) out.push_back(l);
    return out;
}

inline size_t countLines(const std::vector<std::string>& v, const std::string& re) {
    return grep(v, re).size();
}

// Numbers of "Worker %d <verb>" lines, in order.
inline std::vector<int> workerLines(const std::vector<std::string>& v, const char* verb) {
    std::vector<int> out;
    const std::regex r(std::string("Worker (\\d+) ") + verb);
    std::smatch m;
    for (const auto& l : v)
        if (std::regex_match(l, m, r)) out.push_back(std::stoi(m[1]));
    return out;
}

// Destroys the camera on a helper thread; a destructor that has not
// returned after `limit` is a hang, and the process cannot go on safely.
inline double destroyWithin(std::unique_ptr<nvCamera>& cam,
                            std::chrono::seconds limit = std::chrono::seconds(5)) {
    const auto t0 = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { cam.reset(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        fprintf(stderr, "nvCamera destructor hangs\n");
        std::_Exit(1);
    }
    done.get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The driver has finished with the frame it just delivered: the capture
// thread has taken it and is blocked in the dequeue again.
inline bool captureIdle(v4l2model::Device& dev) {
    return dev.waitUntil(
        [&] { return dev.buffers(v4l2model::BufState::Done) == 0 && dev.dequeueWaiters() == 1; });
}

// Buffer index by user pointer, from the queueing at stream start.
inline std::map<uint64_t, uint32_t> userptrIndex(v4l2model::Device& dev) {
    std::map<uint64_t, uint32_t> m;
    for (const auto& c : dev.calls(v4l2model::code(VIDIOC_QBUF)))
        if (c.result == 0) m.emplace(c.userptr, c.index);
    return m;
}

// What a worker saw of one frame.
struct Seen {
    int nCam = 0;
    uint32_t seq = 0;
    uint32_t exp = 0;
    int rows = 0, cols = 0;
    const uint8_t* img = nullptr;
    timeval ts{};
    v4l2model::FrameHeader hdr{};
};

// Records every frame; can hold workers inside ProcessFrame behind a gate
// and throw on a chosen frame.
class Recorder : public nvFrmProcessor {
public:
    void ProcessFrame(int nCam, const nvFrame* pnf) override {
        Seen s;
        s.nCam = nCam;
        s.seq = pnf->u32Sequence();
        s.exp = pnf->u32Exposure();
        s.rows = pnf->nRows();
        s.cols = pnf->nCols();
        s.img = pnf->pu8Image();
        s.ts = *pnf->ts();
        if (s.img != nullptr) memcpy(&s.hdr, s.img, sizeof s.hdr);
        size_t n;
        {
            std::unique_lock<std::mutex> lk(mtx);
            seenFrames.push_back(s);
            n = seenFrames.size();
            ++activeCount;
            cv.notify_all();
            cv.wait(lk, [&] { return isOpen; });
            --activeCount;
            cv.notify_all();
        }
        if (onFrame) onFrame(n, s);
    }

    void close() {
        std::lock_guard<std::mutex> lk(mtx);
        isOpen = false;
    }
    void open() {
        std::lock_guard<std::mutex> lk(mtx);
        isOpen = true;
        cv.notify_all();
    }
    bool waitSeen(size_t n, std::chrono::seconds t = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, t, [&] { return seenFrames.size() >= n; });
    }
    bool waitActive(int n, std::chrono::seconds t = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, t, [&] { return activeCount == n; });
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lk(mtx);
        return seenFrames;
    }

    // Runs on the worker after the frame was recorded (n counts from 1);
    // set before the camera exists.
    std::function<void(size_t n, const Seen&)> onFrame;

private:
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Seen> seenFrames;
    int activeCount = 0;
    bool isOpen = true;
};

}  // namespace nvcamtest

namespace nvcamtest {

// The capture thread's lines checked against the driver's own record of
// the dequeues: "Nice", then per frame "Buf: i", "Process Frame: i/seq" and
// perhaps "Discarding seq", then the report. Lines of other threads may
// interleave and are skipped.
struct CaptureLog {
    std::string error;  // empty when the lines match the dequeues
    size_t frames = 0;  // frames seen in the lines
    std::vector<uint32_t> discarded;
    int reports = 0;
    long reported = -1;  // the report's frame count
    double secs = 0, fps = 0;
};

// Without a dequeue record (`dqAll` null) only the order of the lines is
// checked.
inline CaptureLog parseCapture(const std::vector<std::string>& out,
                               const std::vector<v4l2model::Call>* dqAll) {
    std::vector<v4l2model::Call> dq;
    if (dqAll != nullptr)
        for (const auto& c : *dqAll)
            if (c.result == 0) dq.push_back(c);
    const bool checkDq = dqAll != nullptr;
    CaptureLog r;
    enum { kNice, kBuf, kProc } want = kNice;
    int idx = -1;
    long lastSeq = -1;
    char tail;
    auto fail = [&](const std::string& l, const char* why) {
        if (r.error.empty()) r.error = std::string(why) + " at line: " + l;
    };
    for (const auto& l : out) {
        int a = 0, b = 0;
        unsigned u = 0;
        const char* s = l.c_str();
        if (strncmp(s, "Nice: ", 6) == 0) {
            if (want != kNice) fail(l, "second Nice");
            want = kBuf;
        } else if (sscanf(s, "Buf: %d%c", &a, &tail) == 1) {
            if (want != kBuf) fail(l, "Buf out of order");
            if (!checkDq)
                ;
            else if (r.frames >= dq.size())
                fail(l, "more frames than dequeues");
            else if (static_cast<uint32_t>(a) != dq[r.frames].index)
                fail(l, "Buf index differs from the dequeue");
            idx = a;
            want = kProc;
        } else if (sscanf(s, "Process Frame: %d/%d%c", &a, &b, &tail) == 2) {
            if (want != kProc || a != idx) fail(l, "Process Frame without its Buf");
            if (checkDq && r.frames < dq.size() &&
                static_cast<uint32_t>(b) != dq[r.frames].sequence)
                fail(l, "sequence differs from the dequeue");
            lastSeq = b;
            ++r.frames;
            want = kBuf;
        } else if (sscanf(s, "Discarding %u%c", &u, &tail) == 1) {
            if (static_cast<long>(u) != lastSeq) fail(l, "Discarding another frame");
            r.discarded.push_back(u);
        } else if (strncmp(s, "Captured ", 9) == 0) {
            ++r.reports;
            float fs = 0, ff = 0;
            if (sscanf(s, "Captured %ld Frames in %f seconds -- %f fps%c", &r.reported, &fs, &ff,
                       &tail) != 3)
                fail(l, "malformed report");
            r.secs = fs;
            r.fps = ff;
        }
    }
    if (checkDq && r.frames != dq.size()) fail("", "fewer frames printed than dequeued");
    return r;
}

}  // namespace nvcamtest
