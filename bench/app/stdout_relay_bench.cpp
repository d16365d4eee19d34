// What the output relay costs per line against plain printf, both writing
// to a pipe that another process drains at once. Each run is a child
// process of its own (the relay takes over its descriptor 1); the drainer
// is a third process, so its CPU is not counted. The figure is the
// printing process's CPU time (every thread) per line, medians over
// interleaved rounds:
//   --seconds S   length of each paced run (default 5)
//   --rounds R    rounds of both kinds (default 5)
// Paced: the service's lines at 60 frames per second, four a frame on
// average from two threads.
// Flat out: 200 000 lines as fast as printf goes.
// The service: tavrel on the preloaded virtual camera at 60 fps with no
// viewer, its standard output a pipe that this process drains at once; its
// CPU time (wait4) per captured frame (its report line), through the relay
// against the same binary printing straight to standard output
// (TAVREL_STDOUT_DIRECT=1), interleaved rounds, medians. Skipped without the
// virtual camera.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stdout_relay.h"

namespace {

struct result {
    double dCpuUsPerLine = 0;
    unsigned long long u64Lines = 0;
    unsigned long long u64Dropped = 0;
};

double dCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One frame's lines as the service prints them: the capture thread's, and
// a worker's a moment later on a thread of its own.
class framePrinter {
public:
    framePrinter() : m_th([this] { vWorker(); }) {}
    ~framePrinter() {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_bEnd = true;
        }
        m_cv.notify_one();
        m_th.join();
    }
    // Returns the number of lines printed for frame u.
    int nFrame(unsigned u) {
        printf("Buf: %u\n", u % 12);
        printf("Process Frame: %u/%u\n", u % 12, u);
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_u32Frame = u;
            m_bWork = true;
        }
        m_cv.notify_one();
        if (u % 3 != 0) return 3;
        printf("Buf: %u\n", (u + 1) % 12);
        printf("Process Frame: %u/%u\n", (u + 1) % 12, u + 1);
        printf("Discarding %u\n", u + 1);
        return 6;
    }
    // Waits until the worker has printed its line.
    void vSettle() {
        std::unique_lock<std::mutex> lk(m_mtx);
        m_cv.wait(lk, [&] { return !m_bWork; });
    }

private:
    void vWorker() {
        std::unique_lock<std::mutex> lk(m_mtx);
        for (;;) {
            m_cv.wait(lk, [&] { return m_bWork || m_bEnd; });
            if (m_bEnd) return;
            printf("Have Frame from 0:%u - 1280/800\n", m_u32Frame);
            m_bWork = false;
            m_cv.notify_all();
        }
    }
    std::mutex m_mtx;
    std::condition_variable m_cv;
    unsigned m_u32Frame = 0;
    bool m_bWork = false;
    bool m_bEnd = false;
    std::thread m_th;
};

// In the child: prints, then writes its result to fdResult.
[[noreturn]] void vRun(bool bRelay, bool bPaced, double dSeconds, int fdResult) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    stdoutRelay* pRelay = bRelay ? new stdoutRelay() : nullptr;
    if (pRelay != nullptr && !pRelay->bActive()) _exit(2);
    unsigned long long u64Lines = 0;
    double dCpu0;
    {
        framePrinter fp;
        dCpu0 = dCpuSeconds();
        if (bPaced) {
            const auto period = std::chrono::microseconds(16667);
            auto next = std::chrono::steady_clock::now();
            const auto end = next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(dSeconds));
            for (unsigned u = 0; next < end; u += 2) {
                u64Lines += static_cast<unsigned long long>(fp.nFrame(u));
                fp.vSettle();
                next += period;
                std::this_thread::sleep_until(next);
            }
        } else {
            for (unsigned u = 0; u64Lines < 200000; u += 2) {
                u64Lines += static_cast<unsigned long long>(fp.nFrame(u));
                fp.vSettle();
            }
        }
    }
    unsigned long long u64Dropped = 0;
    if (pRelay != nullptr) {
        if (!pRelay->bFinish()) _exit(3);
        u64Dropped = pRelay->u64Dropped();
    }
    fflush(stdout);
    result r;
    r.dCpuUsPerLine = (dCpuSeconds() - dCpu0) * 1e6 / static_cast<double>(u64Lines);
    r.u64Lines = u64Lines;
    r.u64Dropped = u64Dropped;
    if (write(fdResult, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
    _exit(0);
}

bool bMeasure(bool bRelay, bool bPaced, double dSeconds, result& r) {
    int grOut[2], grRes[2];
    if (pipe(grOut) != 0 || pipe(grRes) != 0) return false;
    fflush(stdout);  // nothing of ours is copied into the children
    const pid_t pidDrain = fork();
    if (pidDrain == 0) {
        close(grOut[1]);
        char buf[65536];
        while (read(grOut[0], buf, sizeof buf) > 0) {
        }
        _exit(0);
    }
    const pid_t pidRun = fork();
    if (pidRun == 0) {
        close(grOut[0]);
        close(grRes[0]);
        dup2(grOut[1], STDOUT_FILENO);
        close(grOut[1]);
        vRun(bRelay, bPaced, dSeconds, grRes[1]);
    }
    close(grOut[0]);
    close(grOut[1]);
    close(grRes[1]);
    const bool bOk = read(grRes[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(grRes[0]);
    int st = 0;
    waitpid(pidRun, &st, 0);
    waitpid(pidDrain, &st, 0);
    return bOk;
}

double dMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#if defined(BENCH_SERVICE) && defined(BENCH_VCAM)
extern "C" char** environ;

// One run of the service; its CPU seconds per captured frame, or a
// negative number when the run failed.
double dServiceCpuPerFrame(bool bDirect, double dSeconds) {
    int grOut[2];
    if (pipe2(grOut, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> grEnv;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string str(*e);
        // Only the settings below reach the service.
        if (str.rfind("LD_PRELOAD=", 0) != 0 && str.rfind("TAVREL_", 0) != 0) grEnv.push_back(str);
    }
    grEnv.push_back(std::string("LD_PRELOAD=") + BENCH_VCAM);
    grEnv.push_back("TAVREL_STREAM_PORT=0");
    grEnv.push_back("TAVREL_STREAM_BIND=127.0.0.1");
    grEnv.push_back("TAVREL_VCAM_STATE=private");
    grEnv.push_back("TAVREL_VCAM_FPS=60");
    if (bDirect) grEnv.push_back("TAVREL_STDOUT_DIRECT=1");
    std::vector<char*> grEnvp;
    for (std::string& str : grEnv) grEnvp.push_back(str.data());
    grEnvp.push_back(nullptr);
    char szBin[] = BENCH_SERVICE;
    char* grArgv[] = {szBin, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, grOut[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, szBin, &fa, nullptr, grArgv, grEnvp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(grOut[1]);
    if (rc != 0) {
        close(grOut[0]);
        return -1;
    }
    // Drained at once, on a thread of ours: its CPU is not the service's.
    std::string strTail;
    std::thread thDrain([&] {
        char buf[65536];
        for (ssize_t n; (n = read(grOut[0], buf, sizeof buf)) > 0;) {
            strTail.append(buf, static_cast<size_t>(n));
            if (strTail.size() > 8192) strTail.erase(0, strTail.size() - 4096);
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    kill(pid, SIGINT);
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    thDrain.join();
    close(grOut[0]);
    const size_t at = strTail.rfind("Captured ");
    int nFrames = 0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || at == std::string::npos ||
        sscanf(strTail.c_str() + at, "Captured %d Frames", &nFrames) != 1 || nFrames <= 0)
        return -1;
    const double dCpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return dCpu / nFrames;
}

bool bMeasureService(double dSeconds, int nRounds) {
    std::vector<double> grDirect, grRelay;
    for (int k = 0; k < nRounds; ++k) {
        for (int j = 0; j < 2; ++j) {
            const bool bDirect = (j == 0) == (k % 2 == 0);
            const double d = dServiceCpuPerFrame(bDirect, dSeconds);
            if (d < 0) {
                fprintf(stderr, "a run of the service failed\n");
                return false;
            }
            (bDirect ? grDirect : grRelay).push_back(d);
        }
    }
    const double dDirect = dMedian(grDirect), dRelay = dMedian(grRelay);
    printf(
        "the service, 60 fps, no viewer: CPU per frame printing straight to stdout %.1f us, "
        "through the relay %.1f us, ratio %.2f\n",
        dDirect * 1e6, dRelay * 1e6, dRelay / dDirect);
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    double dSeconds = 5;
    int nRounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) dSeconds = atof(argv[i + 1]);
        if (strcmp(argv[i], "--rounds") == 0) nRounds = atoi(argv[i + 1]);
    }
    for (bool bPaced : {true, false}) {
        std::vector<double> grPlain, grRelay;
        unsigned long long u64Dropped = 0, u64Lines = 0;
        for (int k = 0; k < nRounds; ++k) {
            // Alternating order, so that neither kind always runs second.
            for (int j = 0; j < 2; ++j) {
                const bool bRelay = (j == 0) == (k % 2 == 0);
                result r;
                if (!bMeasure(bRelay, bPaced, dSeconds, r)) {
                    fprintf(stderr, "a run failed\n");
                    return 1;
                }
                (bRelay ? grRelay : grPlain).push_back(r.dCpuUsPerLine);
                if (bRelay) {
                    u64Dropped += r.u64Dropped;
                    u64Lines += r.u64Lines;
                }
            }
        }
        const double dPlain = dMedian(grPlain), dRelay = dMedian(grRelay);
        printf(
            "%s: CPU per line plain printf %.2f us, through the relay %.2f us, ratio %.2f, "
            "extra %.2f us; lines dropped %llu of %llu\n",
            bPaced ? "60 fps, 4 lines a frame" : "flat out, 200000 lines", dPlain, dRelay,
            dRelay / dPlain, dRelay - dPlain, u64Dropped, u64Lines);
        fflush(stdout);
    }
#if defined(BENCH_SERVICE) && defined(BENCH_VCAM)
    if (!bMeasureService(dSeconds, nRounds)) return 1;
#else
    printf("the service: skipped, built without the virtual camera\n");
#endif
    return 0;
}
