#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel::vcam {

namespace {

#define VCAM_ERRNO(e) \
    { #e, e }
const struct {
    const char* m_pszName;
    int m_nValue;
} kErrnos[] = {
    VCAM_ERRNO(EPERM),   VCAM_ERRNO(ENOENT),    VCAM_ERRNO(EINTR),  VCAM_ERRNO(EIO),
    VCAM_ERRNO(ENXIO),   VCAM_ERRNO(EAGAIN),    VCAM_ERRNO(ENOMEM), VCAM_ERRNO(EACCES),
    VCAM_ERRNO(EFAULT),  VCAM_ERRNO(EBUSY),     VCAM_ERRNO(ENODEV), VCAM_ERRNO(EINVAL),
    VCAM_ERRNO(ENOSPC),  VCAM_ERRNO(EPIPE),     VCAM_ERRNO(ERANGE), VCAM_ERRNO(ENOTTY),
    VCAM_ERRNO(ENODATA), VCAM_ERRNO(ETIMEDOUT), VCAM_ERRNO(EPROTO),
};
#undef VCAM_ERRNO

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts decimal, 0x hex and leading-0 octal, and only if the whole string is used up: "0x10" is
// 16, "010" is 8, "5ms" is refused. The empty string needs its own test, since strtoull would
// leave end on the terminator and pass it as 0. errno is cleared first because strtoull sets it on
// overflow but does not reset it.
std::optional<uint64_t> number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || s[0] == '-') return std::nullopt;
    return v;
}

// Any character of seps separates, and empty pieces are dropped, so "a, b" split at ", " gives two
// items.
std::vector<std::string> split(const std::string& s, const char* seps) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        const size_t j = s.find_first_of(seps, i);
        const size_t end = j == std::string::npos ? s.size() : j;
        if (end > i) out.push_back(s.substr(i, end - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

// A variable set to nothing counts as unset.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

void warn(const char* name, const std::string& what) {
    std::fprintf(stderr, "vcam: ignoring %s item \"%s\"\n", name, what.c_str());
}

std::optional<uint64_t> envNumber(const char* name) {
    const char* v = env(name);
    if (v == nullptr) return std::nullopt;
    auto n = number(v);
    if (!n) warn(name, v);
    return n;
}

}  // namespace

// Brings the name to the spelling the model looks up: "dqbuf" becomes "VIDIOC_DQBUF", while open
// and mmap go in lower case without the prefix.
std::optional<uint32_t> requestCode(const std::string& name) {
    std::string n = upper(name);
    if (n.rfind("VIDIOC_", 0) == 0) n = n.substr(7);
    if (n == "OPEN" || n == "MMAP") {
        for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return v4l2model::requestCode(n);
    }
    return v4l2model::requestCode("VIDIOC_" + n);
}

std::optional<int> errnoValue(const std::string& name) {
    const std::string n = upper(name);
    for (const auto& e : kErrnos)
        if (n == e.m_pszName) return e.m_nValue;
    if (auto v = number(name); v && *v > 0 && *v < 4096) return static_cast<int>(*v);
    return std::nullopt;
}

// A part without "=" is the errno, the others are filters or counts, and one bad part rejects the
// whole item. "DQBUF:EAGAIN:after=3:times=2" lets three calls through, fails two with EAGAIN, then
// succeeds again. Without times the fault is permanent, unlike a plain Fault, which fires once.
std::optional<v4l2model::Fault> parseFault(const std::string& item) {
    const std::vector<std::string> f = split(item, ":");
    if (f.empty()) return std::nullopt;
    auto req = requestCode(f[0]);
    if (!req) return std::nullopt;
    v4l2model::Fault fault;
    fault.request = *req;
    fault.error = EIO;
    fault.times = v4l2model::kAlways;
    for (size_t i = 1; i < f.size(); ++i) {
        const size_t eq = f[i].find('=');
        if (eq == std::string::npos) {
            auto e = errnoValue(f[i]);
            if (!e) return std::nullopt;
            fault.error = *e;
            continue;
        }
        const std::string key = f[i].substr(0, eq);
        auto v = number(f[i].substr(eq + 1));
        if (!v || *v > 0xffffffffu) return std::nullopt;
        if (key == "after") {
            fault.skip = static_cast<int>(*v);
        } else if (key == "times") {
            if (*v == 0) return std::nullopt;
            fault.times = static_cast<int>(*v);
        } else if (key == "index") {
            // Kept in 64 bits, so even 0xffffffff stays distinct from the -1 that means no filter.
            fault.index = static_cast<int64_t>(*v);
        } else if (key == "id") {
            fault.id = static_cast<int64_t>(*v);
        } else {
            return std::nullopt;
        }
    }
    return fault;
}

Settings settingsFromEnvironment() {
    Settings s;
    // The path has to be read first, as the default state file is named after it.
    if (const char* v = env("TAVREL_VCAM_PATH")) s.m_strPath = v;
    if (const char* v = env("TAVREL_VCAM_STATE")) {
        // "private" is how to ask for an empty state path, since an empty variable falls through
        // to the default.
        s.m_strState = std::strcmp(v, "private") == 0 ? "" : v;
    } else if (sharedByDefault()) {
        s.m_strState = v4l2model::defaultSharedStatePath(s.m_strPath);
    }
    if (auto n = envNumber("TAVREL_VCAM_FPS"); n && *n <= 1000) s.m_dFps = static_cast<double>(*n);
    if (const char* v = env("TAVREL_VCAM_SOURCE")) s.m_strSource = v;
    // Any value but exactly "0" makes the device absent, "no" included.
    if (const char* v = env("TAVREL_VCAM_ABSENT")) s.m_bAbsent = std::strcmp(v, "0") != 0;
    if (auto n = envNumber("TAVREL_VCAM_STALL_AFTER")) s.m_u64StallAfter = *n;
    if (auto n = envNumber("TAVREL_VCAM_DISCONNECT_AFTER")) s.m_u64DisconnectAfter = *n;
    if (const char* v = env("TAVREL_VCAM_FAULTS")) {
        for (const std::string& item : split(v, ", ")) {
            if (auto f = parseFault(item)) {
                s.m_grFaults.push_back(*f);
            } else {
                warn("TAVREL_VCAM_FAULTS", item);
            }
        }
    }
    if (const char* v = env("TAVREL_VCAM_DELAY")) {
        for (const std::string& item : split(v, ", ")) {
            const size_t c = item.rfind(':');
            auto req = c == std::string::npos ? std::nullopt : requestCode(item.substr(0, c));
            auto ms = c == std::string::npos ? std::nullopt : number(item.substr(c + 1));
            // The limit is ten minutes, which also fits the 32-bit field: "DQBUF:20" delays each
            // answer by 20 ms.
            if (req && ms && *ms <= 600000) {
                s.m_grDelays.push_back({*req, static_cast<uint32_t>(*ms)});
            } else {
                warn("TAVREL_VCAM_DELAY", item);
            }
        }
    }
    return s;
}

}  // namespace tavrel::vcam
