// A device's settings and its queue's owner kept in a file every process
// that opens the device maps, so that they all see one device: a control set
// in one process shows in the picture another process streams, and a second
// process that asks for buffers while another holds them gets EBUSY.
// Buffers and frames stay in the process that streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "impl.h"

namespace v4l2model {

// Device::Impl::owner while a queue belongs to another process.
inline constexpr uint64_t kForeignOwner = UINT64_MAX;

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
    void vEnter(Device::Impl& d, bool exclusive);
    void vLeave(Device::Impl& d);

private:
    struct Image;
    SharedState(int fd, Image* img);
    void vLock();
    void vUnlock();
    void vAdopt(Device::Impl& d);
    void vPublish(Device::Impl& d);
    void vUpdateOwner(Device::Impl& d);
    bool bOwnerAlive() const;

    int m_nFd;               // the state file, owned; its lock marks the queue's owner alive
    Image* m_pImage;         // the file's mapping, owned
    uint64_t m_u64Seen = 0;  // the generation last adopted or published
    uint64_t m_u64Token;     // this process, as the queue's owner
    bool m_bLocked = false;
};

}  // namespace v4l2model
