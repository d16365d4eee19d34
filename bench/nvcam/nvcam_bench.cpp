// Figures of the threaded camera on the driver model, each against a baseline
// measured in the same run:
//   1. hand-off latency, from the return of VIDIOC_DQBUF to the start of
//      ProcessFrame, p50/p99, at 120 fps and at the model's maximum rate;
//   2. throughput at the maximum rate with stdout on /dev/null, nvCamera
//      against a plain single-threaded DQBUF/QBUF loop (v4lcam::WaitForFrame);
//   3. CPU time of the capture thread per frame at 120 fps.
//
// Usage: nvcam_bench [--cpus N] [--seconds S]
//   --cpus N     pin the process to the first N allowed CPUs (2: the target)
//   --seconds S  length of each timed run (default 3)
//
// The capture thread prints "Buf: %d" as the first thing after its dequeue
// returns. The latency runs send stdout to a line-buffered stream whose
// writer notes the time of that line per buffer, so the dequeue's return is
// seen without touching the camera.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "nvcam.h"
#include "v4l2model/v4l2model.h"

namespace {

constexpr const char* kPath = "/dev/video0";
constexpr int kBuffers = 12;

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// --- stdout that watches the capture thread ----------------------------------

std::atomic<int64_t> g_tDequeued[kBuffers];
std::atomic<pid_t> g_captureTid{0};

ssize_t watchWrite(void*, const char* buf, size_t n) {
    if (n > 5 && memcmp(buf, "Buf: ", 5) == 0) {
        const int i = atoi(buf + 5);
        if (i >= 0 && i < kBuffers) g_tDequeued[i].store(nowNs(), std::memory_order_relaxed);
    } else if (n > 6 && memcmp(buf, "Nice: ", 6) == 0) {
        g_captureTid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return static_cast<ssize_t>(n);
}

FILE* watchingStream() {
    cookie_io_functions_t io{};
    io.write = watchWrite;
    FILE* f = fopencookie(nullptr, "w", io);
    setvbuf(f, nullptr, _IOLBF, 4096);  // one write per line
    return f;
}

// Replaces stdout between runs (no camera thread alive then).
void setStdout(FILE* f) {
    fflush(stdout);
    FILE* old = stdout;
    stdout = f;
    if (old != nullptr) fclose(old);
}

// CPU clock of another thread of this process (the kernel's encoding, the
// one pthread_getcpuclockid uses).
int64_t threadCpuNs(pid_t tid) {
    const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return -1;
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// --- consumers ---------------------------------------------------------------

// Per frame: the hand-off (dequeue return -> ProcessFrame) and, as the
// baseline, the driver's own path to the capture thread: the frame's
// timestamp, taken at delivery on the monotonic clock, to the dequeue's
// return (a thread wake-up at 120 fps; at the maximum rate mostly the wait
// in the driver's done queue).
class LatencyProc : public nvFrmProcessor {
public:
    explicit LatencyProc(size_t cap) : latencies(cap), wakes(cap) {}
    void ProcessFrame(int, const nvFrame* pnf) override {
        const int64_t t = nowNs();
        v4l2model::FrameHeader h;
        memcpy(&h, pnf->pu8Image(), sizeof h);
        if (!recordingOn.load(std::memory_order_relaxed) || h.index >= kBuffers) return;
        const size_t k = taken.fetch_add(1, std::memory_order_relaxed);
        if (k >= latencies.size()) return;
        const int64_t tDq = g_tDequeued[h.index].load(std::memory_order_relaxed);
        latencies[k] = t - tDq;
        wakes[k] = tDq - (pnf->ts()->tv_sec * 1000000000LL + pnf->ts()->tv_usec * 1000LL);
    }
    void record(bool on) { recordingOn = on; }
    std::vector<int64_t> samples() const { return head(latencies); }
    std::vector<int64_t> wakeups() const { return head(wakes); }

private:
    std::vector<int64_t> head(const std::vector<int64_t>& v) const {
        return {v.begin(), v.begin() + static_cast<long>(std::min(taken.load(), v.size()))};
    }
    std::vector<int64_t> latencies, wakes;
    std::atomic<size_t> taken{0};
    std::atomic<bool> recordingOn{false};
};

struct Pct {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

Pct percentiles(std::vector<int64_t> v) {
    Pct p;
    p.count = v.size();
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))] / 1e3;
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = v.back() / 1e3;
    return p;
}

std::unique_ptr<v4l2model::ScopedDevice> quietDevice() {
    auto dev = std::make_unique<v4l2model::ScopedDevice>(kPath);
    (*dev)->setLogging(false);
    return dev;
}

void sleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Latency (and, when asked, capture CPU per frame) at `fps` (0: maximum).
Pct latencyRun(double fps, double secs, double* cpuUsPerFrame, Pct* wake) {
    setStdout(watchingStream());
    auto dev = quietDevice();
    LatencyProc proc(2000000);
    g_captureTid = 0;
    auto cam = std::make_unique<nvCamera>(kPath, 0, 1280, 800, V4L2_PIX_FMT_GREY, proc);
    (*dev)->waitForDequeueWaiter();
    (*dev)->startFrames(fps);
    sleepS(0.3);  // warm up
    const pid_t tid = g_captureTid.load();
    const int64_t cpu0 = threadCpuNs(tid);
    const uint64_t f0 = (*dev)->framesDelivered() - (*dev)->framesLost();
    proc.record(true);
    sleepS(secs);
    proc.record(false);
    const int64_t cpu1 = threadCpuNs(tid);
    const uint64_t f1 = (*dev)->framesDelivered() - (*dev)->framesLost();
    if (cpuUsPerFrame != nullptr)
        *cpuUsPerFrame = f1 > f0 ? (cpu1 - cpu0) / 1e3 / static_cast<double>(f1 - f0) : 0;
    cam.reset();
    (*dev)->stopFrames();
    *wake = percentiles(proc.wakeups());
    return percentiles(proc.samples());
}

// CPU per frame of a plain single-threaded loop at `fps`, the baseline of the
// capture thread's figure.
double plainCpuUsPerFrame(double fps, double secs) {
    auto dev = quietDevice();
    v4lcam cam(kPath, v4lcam::eMTUserptr);
    cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
    cam.bStart();
    (*dev)->startFrames(fps);
    double us = 0;
    std::thread th([&] {
        const auto warm = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < warm) cam.WaitForFrame();
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        const auto end = Clock::now() + std::chrono::duration<double>(secs);
        uint64_t n = 0;
        while (Clock::now() < end) {
            cam.WaitForFrame();
            ++n;
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / static_cast<double>(n);
    });
    th.join();
    (*dev)->stopFrames();
    cam.bStop();
    return us;
}

// Frames per second through nvCamera at the model's maximum rate.
double cameraFps(double secs) {
    auto dev = quietDevice();
    nvFrmProcessor proc;
    auto cam = std::make_unique<nvCamera>(kPath, 0, 1280, 800, V4L2_PIX_FMT_GREY, proc);
    (*dev)->waitForDequeueWaiter();
    (*dev)->startFrames(0);
    sleepS(0.2);
    const uint64_t f0 = (*dev)->framesDelivered();
    const auto t0 = Clock::now();
    sleepS(secs);
    const uint64_t f1 = (*dev)->framesDelivered();
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    cam.reset();
    (*dev)->stopFrames();
    return static_cast<double>(f1 - f0) / dt;
}

// The baseline: one thread dequeues, prints and queues back.
double plainFps(double secs) {
    auto dev = quietDevice();
    v4lcam cam(kPath, v4lcam::eMTUserptr);
    cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
    cam.bStart();
    (*dev)->startFrames(0);
    const auto warm = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < warm) cam.WaitForFrame();
    uint64_t n = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(secs);
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) cam.WaitForFrame();
        n += 64;
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    (*dev)->stopFrames();
    cam.bStop();
    return static_cast<double>(n) / dt;
}

void pinCpus(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &set);
            ++k;
        }
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 0;
    double secs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--cpus") == 0) cpus = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--seconds") == 0) secs = atof(argv[i + 1]);
    }
    if (cpus > 0) pinCpus(cpus);

    // Results go to the original stdout; the camera's lines never do.
    FILE* out = fdopen(dup(1), "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    fprintf(out, "nvcam bench: %ld CPUs online, %ld in use, %.1f s per run\n", online,
            cpus > 0 ? std::min<long>(cpus, online) : online, secs);

    double cpu120 = 0;
    Pct w120, wmax;
    const Pct l120 = latencyRun(120, secs, &cpu120, &w120);
    const Pct lmax = latencyRun(0, secs, nullptr, &wmax);
    const double cpuPlain = plainCpuUsPerFrame(120, secs);
    const auto latency = [&](const char* rate, const Pct& l, const Pct& w) {
        fprintf(out,
                "hand-off latency @%s: p50 %.1f us  p99 %.1f us  max %.1f us  (%zu frames); "
                "delivery->dequeue p50 %.1f us  p99 %.1f us; p99 ratio %.2f\n",
                rate, l.p50, l.p99, l.max, l.count, w.p50, w.p99, w.p99 > 0 ? l.p99 / w.p99 : 0);
    };
    latency("120 fps", l120, w120);
    latency("max rate", lmax, wmax);
    fprintf(out,
            "capture thread CPU @120 fps: %.1f us per frame; plain loop %.1f us per frame; "
            "ratio %.2f\n",
            cpu120, cpuPlain, cpuPlain > 0 ? cpu120 / cpuPlain : 0);

    setStdout(fopen("/dev/null", "w"));
    // Interleaved rounds, medians: a shared machine's load shifts between
    // runs of a few seconds.
    constexpr int kRounds = 5;
    std::vector<double> plains, pipes;
    for (int r = 0; r < kRounds; ++r) {
        plains.push_back(plainFps(secs / kRounds));
        pipes.push_back(cameraFps(secs / kRounds));
    }
    std::sort(plains.begin(), plains.end());
    std::sort(pipes.begin(), pipes.end());
    const double plain = plains[kRounds / 2], piped = pipes[kRounds / 2];
    fprintf(out,
            "throughput (stdout /dev/null, median of %d): plain loop %.0f fps, nvCamera %.0f fps, "
            "ratio %.3f, pipeline cost %.2f us per frame\n",
            kRounds, plain, piped, piped / plain, 1e6 / piped - 1e6 / plain);
    fclose(out);
    return 0;
}
