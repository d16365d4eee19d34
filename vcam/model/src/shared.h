// A device's settings and its queue's owner kept in a file every process
// that opens the device reads, so that they all see one device: a control set
// in one process shows in the picture another process streams, and a second
// process that asks for buffers while another holds them gets EBUSY.
// Buffers and frames stay in the process that streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "impl.h"
#include "shared_file.h"

namespace v4l2model {

// Device::Impl::m_u64Owner while a queue belongs to another process.
inline constexpr uint64_t kForeignOwner = UINT64_MAX;

// How long a request waits for another process's turn before this process
// stops sharing (a process stopped or hung inside a request).
inline constexpr std::chrono::milliseconds kStateLockTimeout{2000};

class SharedState {
public:
    // The state at `path`, created (0600) or adopted; null when the file
    // cannot be used (said on stderr): the device then stays private.
    // Adopting copies the settings into `d`; creating copies them from it.
    static std::unique_ptr<SharedState> pOpen(const std::string& path, Device::Impl& d);
    ~SharedState();
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // Around a request, with the device lock held. `exclusive` for one that
    // may change the settings or the queue's owner: the state stays locked
    // from vEnter to vLeave, so such requests are serialised across processes.
    // The others (the per-frame ones, which may wait) only adopt changes.
    // A file that cannot be locked in kStateLockTimeout is left for good (one
    // line on stderr) and the device goes on as this process's own.
    void vEnter(Device::Impl& d, bool exclusive);
    void vLeave(Device::Impl& d);

private:
    SharedState(int dirFd, int fd, std::string path, std::string name, uint64_t device);
    // Opens (or creates) the file in m_nDirFd and takes it up: "" when done,
    // else why it cannot be used.
    std::string strAttach(Device::Impl& d);
    // The record's header as this device writes it, and whether `r` has it.
    void vStamp(statefile::Record& r) const;
    bool bStamped(const statefile::Record& r) const;
    bool bLock();
    void vUnlock();
    bool bRead(statefile::Record& r) const;
    void vWrite(const statefile::Record& r);
    // Empty when `r` is a record `d` could have written, else what is wrong.
    std::string strInvalid(const Device::Impl& d, const statefile::Record& r) const;
    // The record read at the start of an exclusive request, checked: adopted
    // when it moved, the device's defaults (one line) when it is not sound.
    void vTakeUp(Device::Impl& d, statefile::Record& r);
    void vAdopt(Device::Impl& d, const statefile::Record& r);
    void vPublish(Device::Impl& d, statefile::Record& r);
    void vUpdateOwner(Device::Impl& d) const;
    bool bOwnedElsewhere() const;
    void vDetach(Device::Impl& d, const std::string& why);
    bool bReady(Device::Impl& d);  // false: detached

    int m_nDirFd;  // the file's directory, owned (checked once, opened relative to it)
    int m_nFd;     // the state file, owned; -1 once detached
    std::string m_strPath, m_strName;
    uint64_t m_u64Device;
    uint64_t m_u64Forks;        // the process's fork count when the file was opened
    uint64_t m_u64Seen = 0;     // the generation last adopted or published
    bool m_bOwnerHeld = false;  // this process holds the owner byte
    bool m_bLocked = false;
    statefile::Record m_recLocked{};  // read at vEnter of an exclusive request
};

}  // namespace v4l2model
