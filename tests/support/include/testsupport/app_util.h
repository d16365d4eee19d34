// What the application tests share: the application started on the virtual
// camera as a child, and the lines it prints read back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>

#include "testsupport/child.h"

namespace apptest {

inline std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> v;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ';');)
        if (!item.empty()) v.push_back(item);
    return v;
}

using Env = std::map<std::string, std::optional<std::string>>;

// The application on the virtual camera: the stream on a port of the
// kernel's choosing (read back from the server's own line), and no fault
// scripted unless the test says so.
inline Env baseEnv(const Env& extra) {
    Env env = {{"TAVREL_STREAM_PORT", "0"},
               {"TAVREL_VCAM_PATH", std::nullopt},
               {"TAVREL_VCAM_FPS", std::nullopt},
               {"TAVREL_VCAM_ABSENT", std::nullopt},
               {"TAVREL_VCAM_STALL_AFTER", std::nullopt},
               {"TAVREL_VCAM_DISCONNECT_AFTER", std::nullopt},
               {"TAVREL_VCAM_FAULTS", std::nullopt},
               {"TAVREL_VCAM_DELAY", std::nullopt},
               {"TAVREL_VCAM_SOURCE", std::nullopt},
               {"LD_PRELOAD", std::nullopt},
               // No saved camera settings of the machine's user come in.
               {"TAVREL_CONTROLS_FILE", "/nonexistent/tavrel-test-controls"},
               {"STATE_DIRECTORY", std::nullopt}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

inline std::vector<std::string> command(const char* binary) {
    std::vector<std::string> argv = splitList(APP_EMULATOR);
    argv.push_back(binary);
    return argv;
}

inline std::unique_ptr<Child> startApp(const Env& extra = {}) {
    return std::make_unique<Child>(command(APP_ON_VCAM), baseEnv(extra));
}

inline bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Lines of the capture pipeline and the signal handler; everything else the
// application prints is its start-up diagnostics or a final message.
inline bool isPipelineLine(const std::string& l) {
    for (const char* p : {"Worker ", "sch: ", "pri: ", "Nice: ", "Allocating ",
                          "Buf: ", "Process Frame: ", "Have Frame from ", "Discarding ",
                          "Received Signal ", "Captured "})
        if (startsWith(l, p)) return true;
    return false;
}

inline std::vector<size_t> indicesOf(const std::vector<std::string>& lines,
                                     const std::string& line) {
    std::vector<size_t> v;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) v.push_back(i);
    return v;
}

inline std::optional<size_t> indexOf(const std::vector<std::string>& lines,
                                     const std::string& line) {
    auto v = indicesOf(lines, line);
    if (v.empty()) return std::nullopt;
    return v.front();
}

struct Report {
    int frames = -1;
    double seconds = -1, fps = -1;
};

inline std::optional<Report> report(const std::string& l) {
    Report r;
    char tail = 0;
    if (std::sscanf(l.c_str(), "Captured %d Frames in %lf seconds -- %lf fps%c", &r.frames,
                    &r.seconds, &r.fps, &tail) != 3)
        return std::nullopt;
    return r;
}

inline int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The shut-down of a camera that was running: the workers leave 4, 3, 2, 1,
// then the capture thread reports. Checked from line `from` on.
inline void expectShutdown(const std::vector<std::string>& lines, size_t from, const Child& app) {
    size_t at = from;
    for (int w = 4; w >= 1; --w) {
        const std::string want = "Worker " + std::to_string(w) + " stopping";
        auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), want);
        ASSERT_NE(it, lines.end()) << want << "\n" << app.transcript();
        at = static_cast<size_t>(it - lines.begin());
    }
    auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                           [](const std::string& l) { return report(l).has_value(); });
    ASSERT_NE(it, lines.end()) << app.transcript();
    const Report r = *report(*it);
    EXPECT_GT(r.frames, 0);
    EXPECT_GT(r.seconds, 0);
    EXPECT_GT(r.fps, 0);
}

// What a run stopped by a signal left: its lines, where the handler's line
// is among them, and how long the stop took.
struct Stopped {
    std::vector<std::string> lines;
    size_t at = 0;  // the handler's line ("Received Signal N"); 0 when not looked for
    double seconds = 0;

    std::vector<std::string> fromSignal() const {
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(at),
                                        lines.end());
    }
};

// Waits for the end of a run that has been sent a stop signal (`timeout` a
// hang guard only): it must end by itself with status 0 and, unless
// `handlerLine` is null, have printed that line exactly once. nullopt,
// after a failure, when it did not end or the line is not there once.
inline std::optional<Stopped> waitStopped(Child& app, const char* handlerLine = "Received Signal 2",
                                          Clock::duration timeout = kTimeout) {
    const auto t0 = Clock::now();
    const auto st = app.wait(timeout);
    Stopped s;
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st) {
        ADD_FAILURE() << "still running " << s.seconds << " s after the stop signal\n"
                      << app.transcript();
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st);
    EXPECT_EQ(exitCode(*st), 0);
    s.lines = app.lines();
    if (handlerLine != nullptr) {
        const auto at = indicesOf(s.lines, handlerLine);
        if (at.size() != 1) {
            ADD_FAILURE() << "\"" << handlerLine << "\" " << at.size() << " times\n"
                          << app.transcript();
            return std::nullopt;
        }
        s.at = at[0];
    }
    return s;
}

// Sends `sig`, then waitStopped().
inline std::optional<Stopped> stopBySignal(Child& app, int sig = SIGINT,
                                           const char* handlerLine = "Received Signal 2",
                                           Clock::duration timeout = kTimeout) {
    app.signal(sig);
    return waitStopped(app, handlerLine, timeout);
}

inline int streamPort(Child& app) {
    auto tail = app.waitErr("stream: serving \"Vision\" (1280x800) on http://0.0.0.0:");
    if (!tail) return -1;
    return std::atoi(tail->c_str());
}

// Waits for the n-th "Have Frame" line from line `from` on; its index.
inline std::optional<size_t> waitFrames(Child& app, int n, size_t from = 0) {
    std::optional<size_t> at;
    for (int i = 0; i < n; ++i) {
        at = app.waitPrefix("Have Frame from 0:", from);
        if (!at) return at;
        from = *at + 1;
    }
    return at;
}

}  // namespace apptest
