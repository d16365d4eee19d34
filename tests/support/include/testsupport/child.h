// The application as a child process: its standard output and error read by
// a thread of ours into lines, so the child never blocks on a full pipe and a
// test can wait for a line with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace apptest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only against hangs (sanitizer builds on a busy two-core machine are slow);
// nothing is timed by it.
inline constexpr auto kTimeout = 60s;

class Child {
public:
    // `env` is added to (and overrides) this process's environment; a value
    // of nullopt removes the variable.
    // `nOutPipeBytes`, when not 0, is the size of the pipe of its standard
    // output (a small one fills at once when the test stops reading).
    // `closed` are standard descriptors (0, 1, 2) the child starts without.
    Child(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env, int nOutPipeBytes = 0,
          const std::vector<int>& closed = {}) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) all[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
        for (const auto& [k, v] : env) {
            if (v) {
                all[k] = *v;
            } else {
                all.erase(k);
            }
        }
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = argv;
        for (auto& s : argStrings) args.push_back(s.data());
        args.push_back(nullptr);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        if (nOutPipeBytes > 0) fcntl(out[1], F_SETPIPE_SZ, nOutPipeBytes);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const auto isClosed = [&](int fd) {
            return std::find(closed.begin(), closed.end(), fd) != closed.end();
        };
        if (isClosed(STDIN_FILENO)) posix_spawn_file_actions_addclose(&fa, STDIN_FILENO);
        if (isClosed(STDOUT_FILENO)) {
            posix_spawn_file_actions_addclose(&fa, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        }
        if (isClosed(STDERR_FILENO)) {
            posix_spawn_file_actions_addclose(&fa, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        }
        // The child starts with the stop signals at their defaults, whatever
        // ctest left us.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def, none;
        sigemptyset(&def);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&def, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int rc = posix_spawn(&m_pid, args[0], &fa, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) {
            m_pid = -1;
            ::close(out[0]);
            ::close(err[0]);
            return;
        }
        m_reader = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
    }

    ~Child() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        if (m_reader.joinable()) m_reader.join();
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Stops and resumes reading its standard output: a reader that stalls.
    void pauseOutput(bool bPaused) { m_bPaused = bPaused; }
    // Closes our end of its standard output: a reader that has gone.
    void closeOutput() { m_bCloseOut = true; }
    void signal(int sig) {
        if (m_pid > 0 && !m_status) ::kill(m_pid, sig);
    }

    // Index of the first line from `from` on that satisfies pred, waiting
    // for it; nullopt when the output ends first or at the timeout.
    std::optional<size_t> waitLine(const std::function<bool(const std::string&)>& pred,
                                   size_t from = 0, Clock::duration timeout = kTimeout) {
        std::unique_lock lk(m_mtx);
        const auto until = Clock::now() + timeout;
        for (size_t i = from;; ++i) {
            if (!m_cv.wait_until(lk, until, [&] { return i < m_out.size() || m_outDone; }))
                return std::nullopt;
            if (i >= m_out.size()) return std::nullopt;
            if (pred(m_out[i])) return i;
        }
    }

    std::optional<size_t> waitLine(const std::string& exact, size_t from = 0,
                                   Clock::duration timeout = kTimeout) {
        return waitLine([&](const std::string& l) { return l == exact; }, from, timeout);
    }

    std::optional<size_t> waitPrefix(const std::string& prefix, size_t from = 0,
                                     Clock::duration timeout = kTimeout) {
        return waitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from,
                        timeout);
    }

    // Waits for the child to end and its output to be read; the raw wait
    // status, or nullopt at the timeout.
    std::optional<int> wait(Clock::duration timeout = kTimeout) {
        const auto until = Clock::now() + timeout;
        if (!waitExit(timeout)) return std::nullopt;
        std::unique_lock lk(m_mtx);
        if (!m_cv.wait_until(lk, until, [&] { return m_outDone && m_errDone; }))
            return std::nullopt;
        return m_status;
    }

    // Waits for the child to end, whether or not its output has been read;
    // the raw wait status, or nullopt at the timeout.
    std::optional<int> waitExit(Clock::duration timeout = kTimeout) {
        const auto until = Clock::now() + timeout;
        while (!m_status) {
            int st = 0;
            const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                m_status = st;
                break;
            }
            if (r < 0 || Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return m_status;
    }

    // Waits until standard error holds `text`; what follows it up to the end
    // of that line, or nullopt.
    std::optional<std::string> waitErr(const std::string& text,
                                       Clock::duration timeout = kTimeout) {
        std::unique_lock lk(m_mtx);
        size_t at = std::string::npos;
        const bool found = m_cv.wait_until(lk, Clock::now() + timeout, [&] {
            at = m_err.find(text);
            return (at != std::string::npos && m_err.find('\n', at) != std::string::npos) ||
                   m_errDone;
        });
        if (!found || at == std::string::npos) return std::nullopt;
        const size_t from = at + text.size();
        return m_err.substr(from, m_err.find('\n', from) - from);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lk(m_mtx);
        return m_out;
    }
    std::string errText() const {
        std::lock_guard lk(m_mtx);
        return m_err;
    }
    // Everything printed, for failure messages.
    std::string transcript(size_t maxLines = 200) const {
        std::lock_guard lk(m_mtx);
        std::string s = "--- stdout (" + std::to_string(m_out.size()) + " lines";
        size_t from = 0;
        if (m_out.size() > maxLines) {
            s += ", first and last " + std::to_string(maxLines / 2);
            from = m_out.size() - maxLines / 2;
        }
        s += ")\n";
        for (size_t i = 0; i < m_out.size(); ++i) {
            if (m_out.size() > maxLines && i == maxLines / 2) {
                s += "...\n";
                i = from;
            }
            s += m_out[i] + "\n";
        }
        return s + "--- stderr\n" + m_err;
    }

private:
    void readLoop(int out, int err) {
        std::string partial;
        char buf[16384];
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (m_bCloseOut && fds[0].fd >= 0) {
                ::close(fds[0].fd);
                fds[0].fd = -1;
                --open;
                std::lock_guard lk(m_mtx);
                if (!partial.empty()) m_out.push_back(partial);
                m_outDone = true;
                m_cv.notify_all();
            }
            // Paused, its output is not even looked at; the short timeout
            // notices a change of mind.
            const bool bPaused = m_bPaused;
            const int outFd = fds[0].fd;
            if (bPaused) fds[0].fd = -1;  // poll skips it
            const int rc = ::poll(fds, 2, 50);
            fds[0].fd = outFd;
            if (bPaused) fds[0].revents = 0;
            if (rc < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int k = 0; k < 2; ++k) {
                if (fds[k].fd < 0 || fds[k].revents == 0) continue;
                const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lk(m_mtx);
                if (n <= 0) {
                    ::close(fds[k].fd);
                    fds[k].fd = -1;
                    --open;
                    if (k == 0) {
                        if (!partial.empty()) m_out.push_back(partial);
                        m_outDone = true;
                    } else {
                        m_errDone = true;
                    }
                } else if (k == 0) {
                    partial.append(buf, static_cast<size_t>(n));
                    size_t start = 0, nl;
                    while ((nl = partial.find('\n', start)) != std::string::npos) {
                        m_out.push_back(partial.substr(start, nl - start));
                        start = nl + 1;
                    }
                    partial.erase(0, start);
                } else {
                    m_err.append(buf, static_cast<size_t>(n));
                }
                m_cv.notify_all();
            }
        }
        std::lock_guard lk(m_mtx);
        m_outDone = m_errDone = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::thread m_reader;
    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<std::string> m_out;
    std::string m_err;
    bool m_outDone = false;
    bool m_errDone = false;
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bCloseOut{false};
};

}  // namespace apptest
