/*
 * Gives a camera's controls plain names, mirrors them as properties of a cs::CvSource and keeps
 * their values in a small text file. vRestoreControls puts saved values back through a v4lcam of
 * its own. In camControls, once vPublish has run, changes travel both ways: vOnEvent takes a
 * property change to the driver, and vPollLoop takes a driver change to the property. The
 * listener, the polling thread and strSave share m_grBound under m_mtx. A save request locks the
 * gate first and m_mtx inside it; nothing may take them in the opposite order.
 */
#include "camera_controls.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#ifndef TAVREL_REAL_CSCORE
#include <tavrel/stream.h>
#endif

namespace {

constexpr std::chrono::milliseconds kPollPeriod{500};
constexpr std::size_t kMaxFileBytes = 64 * 1024;

bool bNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// An unset variable and an empty one look the same to the caller, so strControlsFile moves on to
// its next choice for both.
std::string strEnv(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? std::string(psz) : std::string();
}

// One "name=value" line of a settings file.
bool bParseLine(const std::string& strLine, std::string& strName, int& nValue) {
    const std::size_t nEq = strLine.find('=');
    if (nEq == std::string::npos || nEq == 0 || nEq > 64) return false;
    strName = strLine.substr(0, nEq);
    for (char c : strName)
        if (!bNameChar(c)) return false;
    const std::string strValue = strLine.substr(nEq + 1);
    // Eleven characters are enough for the longest int, -2147483648.
    if (strValue.empty() || strValue.size() > 11) return false;
    char* pEnd = nullptr;
    errno = 0;
    const long n = std::strtol(strValue.c_str(), &pEnd, 10);
    // strtol would also accept leading blanks or a plus sign, so the first character is checked as
    // well. A lone "-" fails because pEnd stays on it.
    if (errno != 0 || *pEnd != '\0' ||
        !(std::isdigit(static_cast<unsigned char>(strValue[0])) || strValue[0] == '-'))
        return false;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    nValue = static_cast<int>(n);
    return true;
}

std::string strErrno(const char* pszWhat, const std::string& strPath) {
    return std::string(pszWhat) + " " + strPath + ": " + std::strerror(errno);
}

}  // namespace

std::string strControlsFile() {
    if (std::string s = strEnv("TAVREL_CONTROLS_FILE"); !s.empty()) return s;
    // systemd may give several directories, separated by colons: the first is ours.
    if (std::string s = strEnv("STATE_DIRECTORY"); !s.empty()) {
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a/controls"; without a colon, find returns npos
        // and substr keeps the whole string.
        return s.substr(0, s.find(':')) + "/controls";
    }
    if (std::string s = strEnv("XDG_STATE_HOME"); !s.empty()) return s + "/tavrel/controls";
    if (std::string s = strEnv("HOME"); !s.empty()) return s + "/.local/state/tavrel/controls";
    return {};
}

// Returns one name per control at the same index, which the callers rely on. Letters are lowered
// and each run of other characters becomes one underscore, with none at either end: "White
// Balance, Auto" becomes "white_balance_auto". The names are also the keys of the settings file,
// so changing this rule orphans values already saved.
std::vector<std::string> grControlNames(const std::vector<v4lControl>& grControls) {
    std::vector<std::string> gr;
    std::set<std::string> grTaken;
    for (const v4lControl& c : grControls) {
        std::string s;
        for (char ch : c.m_strName) {
            const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (bNameChar(lc) && lc != '_') {
                s += lc;
            } else if (!s.empty() && s.back() != '_') {
                s += '_';
            }
        }
        while (!s.empty() && s.back() == '_') s.pop_back();
        // The first control with a name keeps it plain; a later one gets its id appended, as in
        // gain_0x00980913. A name with no usable character becomes the id alone. Both forms still
        // pass bNameChar, so bParseLine can read them back.
        if (s.empty() || grTaken.count(s) != 0) {
            char sz[16];
            std::snprintf(sz, sizeof sz, "%s0x%08x", s.empty() ? "" : "_", c.m_u32Id);
            s += sz;
        }
        grTaken.insert(s);
        gr.push_back(std::move(s));
    }
    return gr;
}

// All or nothing: a single bad line empties grOut, so a damaged file is never half applied. Empty
// lines are skipped but still counted, which keeps the line number in strWhy true. Repeated names
// are kept in order, so on restoring the last one is set last.
bool bParseControls(const std::string& strText, std::vector<std::pair<std::string, int>>& grOut,
                    std::string& strWhy) {
    grOut.clear();
    if (strText.size() > kMaxFileBytes) {
        strWhy = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    std::istringstream in(strText);
    int nLine = 0;
    for (std::string strLine; std::getline(in, strLine);) {
        ++nLine;
        if (strLine.empty()) continue;
        std::string strName;
        int nValue = 0;
        if (!bParseLine(strLine, strName, nValue)) {
            strWhy = "line " + std::to_string(nLine) + " is not name=value";
            grOut.clear();
            return false;
        }
        grOut.emplace_back(std::move(strName), nValue);
    }
    return true;
}

void vRestoreControls(const char* pszDevice, const std::string& strFile) {
    if (strFile.empty()) return;
    std::ifstream in(strFile, std::ios::binary);
    if (!in) {
        // A missing file is normal before the first save and passes silently.
        if (errno != ENOENT && errno != ENOTDIR)
            std::fprintf(stderr, "controls: cannot read %s: %s; the camera keeps its own values\n",
                         strFile.c_str(), std::strerror(errno));
        return;
    }
    std::string strText;
    // One byte more than the limit is asked for, so that an oversized file reaches bParseControls
    // as too large instead of being cut to fit. gcount then gives the length really read.
    strText.resize(kMaxFileBytes + 1);
    in.read(strText.data(), static_cast<std::streamsize>(strText.size()));
    strText.resize(static_cast<std::size_t>(in.gcount()));
    std::vector<std::pair<std::string, int>> grSaved;
    std::string strWhy;
    if (!bParseControls(strText, grSaved, strWhy)) {
        std::fprintf(stderr,
                     "controls: ignoring the damaged settings file %s (%s); the camera keeps its "
                     "own values\n",
                     strFile.c_str(), strWhy.c_str());
        return;
    }
    if (grSaved.empty()) return;
    try {
        // Controls belong to the device, not to the open file: what is set here stays for the
        // camera opened next.
        v4lcam cam(pszDevice, v4lcam::eMTUserptr);
        const std::vector<v4lControl> grControls = cam.grControls();
        const std::vector<std::string> grNames = grControlNames(grControls);
        // Values are set in file order, which for a file from strSave is the order in which the
        // camera listed its controls. A control that is gone, read-only or refuses its value is
        // reported and the rest still go ahead.
        for (const auto& [strName, nValue] : grSaved) {
            std::size_t i = 0;
            while (i < grNames.size() && grNames[i] != strName) ++i;
            if (i == grNames.size()) {
                std::fprintf(stderr, "controls: cannot restore %s=%d from %s: no such control\n",
                             strName.c_str(), nValue, strFile.c_str());
                continue;
            }
            if (grControls[i].bReadOnly()) {
                std::fprintf(stderr, "controls: cannot restore %s=%d from %s: read-only\n",
                             strName.c_str(), nValue, strFile.c_str());
                continue;
            }
            try {
                cam.bSetControlValue(grControls[i].m_u32Id, nValue);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "controls: cannot restore %s=%d from %s: %s\n",
                             strName.c_str(), nValue, strFile.c_str(), e.what());
            }
        }
    } catch (const std::exception& e) {
        // The camera's own start reports a device that cannot be opened.
        (void)e;
    }
}

camControls::camControls(v4lcam& cam, std::string strFile)
    : m_cam(cam), m_strFile(std::move(strFile)) {
    const std::vector<v4lControl> grControls = m_cam.grControls();
    const std::vector<std::string> grNames = grControlNames(grControls);
    for (std::size_t i = 0; i < grControls.size(); ++i) {
        boundCtrl b;
        b.m_ctl = grControls[i];
        b.m_strName = grNames[i];
        try {
            b.m_nValue = m_cam.nGetControlValue(b.m_ctl.m_u32Id);
        } catch (const std::exception& e) {
            // Shown at its default, and not offered for changes.
            std::fprintf(stderr, "controls: cannot read %s: %s\n", b.m_strName.c_str(), e.what());
            b.m_nValue = b.m_ctl.m_nDefault;
            // With this flag vOnEvent will not write to the control and strSave leaves it out, so
            // a default that was never read from the camera does not end up in the file.
            b.m_ctl.m_u32Flags |= V4L2_CTRL_FLAG_READ_ONLY;
        }
        m_grBound.push_back(std::move(b));
    }
    // The order matters: m_grBound is filled before the listener and the thread exist, because
    // both walk it. Until vPublish sets m_nSource, both find it 0 and do nothing.
    m_pGate->m_pOwner = this;  // no thread has the gate yet
    m_listener = cs::VideoListener([this](const cs::VideoEvent& event) { vOnEvent(event); },
                                   cs::RawEvent::kSourcePropertyValueUpdated, false);
    m_thPoll = std::thread([this] {
        pthread_setname_np(pthread_self(), "cam-controls");
        vPollLoop();
    });
}

// Closing the gate comes first: it waits for a save in progress and makes later ones return "the
// camera is stopping". The two mutexes are taken one after the other, not nested, and neither is
// held during the join, since the polling thread needs m_mtx to finish.
camControls::~camControls() {
    {
        std::lock_guard<std::mutex> lkGate(m_pGate->m_mtx);
        m_pGate->m_pOwner = nullptr;
    }
    {
        // Set under the mutex so that the polling thread cannot check the flag, miss the
        // notification and then sleep out its period.
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bStopping = true;
    }
    m_cvStop.notify_all();
    m_thPoll.join();
    m_listener = cs::VideoListener();
}

// Works once; a later call returns and the first source stays bound. m_mtx is held throughout, so
// no event or poll sees a control whose property has not been created yet.
void camControls::vPublish(cs::CvSource& source) {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_nSource != 0) return;
    m_nSource = source.GetHandle();
    for (boundCtrl& b : m_grBound) {
        const v4lControl& c = b.m_ctl;
        switch (c.m_u32Type) {
            case V4L2_CTRL_TYPE_BOOLEAN:
                b.m_prop =
                    source.CreateBooleanProperty(b.m_strName, c.m_nDefault != 0, b.m_nValue != 0);
                break;
            case V4L2_CTRL_TYPE_MENU: {
                b.m_prop = source.CreateProperty(b.m_strName, cs::VideoProperty::kEnum, c.m_nMin,
                                                 c.m_nMax, 1, c.m_nDefault, b.m_nValue);
                // The library numbers the choices from 0; a menu that starts later has holes.
                std::vector<std::string> grChoices(static_cast<std::size_t>(c.m_nMin));
                // With m_nMin 1 and a menu of A and B the list is blank, A, B, so that value 1
                // finds A.
                grChoices.insert(grChoices.end(), c.m_grMenu.begin(), c.m_grMenu.end());
                source.SetEnumPropertyChoices(b.m_prop, grChoices);
                break;
            }
            default:
                b.m_prop = source.CreateIntegerProperty(b.m_strName, c.m_nMin, c.m_nMax, c.m_nStep,
                                                        c.m_nDefault, b.m_nValue);
                break;
        }
#ifndef TAVREL_REAL_CSCORE
        tavrel::stream::vSetPropertyFlags(b.m_prop, c.bReadOnly(), c.bInactive());
#endif
    }
#ifndef TAVREL_REAL_CSCORE
    tavrel::stream::vSetSaveHandler(source, [pGate = m_pGate]() -> std::string {
        // The handler captures the gate and not this, so it can be called after the destructor has
        // run and still find m_pOwner null. Holding the gate during strSave keeps the owner alive
        // until the file is done.
        std::lock_guard<std::mutex> lkGate(pGate->m_mtx);
        if (pGate->m_pOwner == nullptr) return "the camera is stopping";
        return pGate->m_pOwner->strSave();
    });
#endif
}

void camControls::vOnEvent(const cs::VideoEvent& event) {
    if (event.kind != cs::RawEvent::kSourcePropertyValueUpdated) return;
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_nSource == 0 || event.sourceHandle != m_nSource || m_bStopping) return;
    for (boundCtrl& b : m_grBound) {
        if (b.m_strName != event.name) continue;
#ifdef TAVREL_REAL_CSCORE
        // That library tells of the owner's own Set as well.
        if (event.value == b.m_nValue) return;
#endif
        if (!b.m_ctl.bReadOnly()) {
            try {
                m_cam.bSetControlValue(b.m_ctl.m_u32Id, event.value);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "controls: cannot set %s to %d: %s; it stays %d\n",
                             b.m_strName.c_str(), event.value, e.what(), b.m_nValue);
            }
            // The driver may settle on another value than the one requested, say 100 for 103, so
            // the value is read back even after a failed set. If reading fails too, the previous
            // value stands.
            try {
                b.m_nValue = m_cam.nGetControlValue(b.m_ctl.m_u32Id);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "controls: cannot read %s back: %s\n", b.m_strName.c_str(),
                             e.what());
            }
        }
        // Done in every case, so a refused change or one to a read-only control is undone in the
        // property as well.
        b.m_prop.Set(b.m_nValue);
        return;
    }
}

void camControls::vPollLoop() {
    std::unique_lock<std::mutex> lk(m_mtx);
    // wait_for gives up m_mtx while it sleeps and holds it again during the sweep, so polling and
    // vOnEvent do not use m_cam at the same time. It returns true only when stopping, which ends
    // the loop.
    while (!m_cvStop.wait_for(lk, kPollPeriod, [this] { return m_bStopping; })) {
        if (m_nSource == 0) continue;
        for (boundCtrl& b : m_grBound) {
            try {
                const int n = m_cam.nGetControlValue(b.m_ctl.m_u32Id);
                // Set is called only for a real change, so an idle camera causes no property
                // updates.
                if (n == b.m_nValue) continue;
                b.m_nValue = n;
                b.m_prop.Set(n);
            } catch (const std::exception&) {
                // A device that went away is the capture's to report.
            }
        }
    }
}

// Returns an empty string on success, otherwise the reason. The text goes to a temporary file that
// replaces the old one by rename, so a failure before that leaves the previous settings intact.
std::string camControls::strSave() {
    if (m_strFile.empty()) return "no settings file: set TAVREL_CONTROLS_FILE";
    std::string strText;
    {
        // Only the copying is locked; slow disk writes must not hold up events and polling.
        std::lock_guard<std::mutex> lk(m_mtx);
        for (const boundCtrl& b : m_grBound) {
            if (b.m_ctl.bReadOnly()) continue;
            strText += b.m_strName + "=" + std::to_string(b.m_nValue) + "\n";
        }
    }
    const std::filesystem::path path(m_strFile);
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // In the target's own directory, because rename cannot cross file systems. mkstemp replaces
    // the X's in strTemp itself, and the later calls use that name.
    std::string strTemp = (dir / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(strTemp.data());
    if (fd < 0) return strErrno("cannot create a file in", dir.string());
    const char* p = strText.data();
    std::size_t nLeft = strText.size();
    bool bOk = true;
    while (bOk && nLeft > 0) {
        const ssize_t n = ::write(fd, p, nLeft);
        if (n < 0 && errno == EINTR) continue;
        bOk = n > 0;
        if (bOk) {
            p += n;
            nLeft -= static_cast<std::size_t>(n);
        }
    }
    // The first failure is the one reported: each later step runs only while strErr is empty,
    // except close, which has to happen regardless.
    std::string strErr;
    if (!bOk) strErr = strErrno("cannot write", strTemp);
    if (strErr.empty() && ::fchmod(fd, 0644) != 0) strErr = strErrno("cannot chmod", strTemp);
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an empty or partial file.
    if (strErr.empty() && ::fsync(fd) != 0) strErr = strErrno("cannot sync", strTemp);
    if (::close(fd) != 0 && strErr.empty()) strErr = strErrno("cannot close", strTemp);
    if (strErr.empty() && ::rename(strTemp.c_str(), m_strFile.c_str()) != 0)
        strErr = strErrno("cannot rename to", m_strFile);
    if (!strErr.empty()) {
        ::unlink(strTemp.c_str());
        return strErr;
    }
    // The rename is durable once the directory is.
    const int fdDir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir >= 0) {
        ::fsync(fdDir);
        ::close(fdDir);
    }
    return {};
}
