// Thread cancellation around the model, as around a kernel driver: a call
// into the model is no cancellation point (its own waits and the system
// calls it makes would otherwise act on a cancellation, and the unwinding
// would cross ioctl and the other noexcept entry points: std::terminate).
// The waits that are cancellation points (poll, select, epoll) look for a
// cancellation themselves, from a frame that may unwind (vTestCancel).
// Inline, so the uninstrumented interposer can use it too.
#pragma once

#include <pthread.h>

namespace v4l2model {

class CancelHold {
public:
    CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_nCallerState); }
    ~CancelHold() { pthread_setcancelstate(m_nCallerState, nullptr); }
    CancelHold(const CancelHold&) = delete;
    CancelHold& operator=(const CancelHold&) = delete;

    // The caller can be cancelled (it did not disable cancellation itself).
    bool bCancellable() const { return m_nCallerState == PTHREAD_CANCEL_ENABLE; }
    // Acts on a pending cancellation: unwinds from here to the caller.
    void vTestCancel() const {
        if (!bCancellable()) return;
        int held = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &held);
        pthread_testcancel();
        pthread_setcancelstate(held, nullptr);
    }

private:
    int m_nCallerState = PTHREAD_CANCEL_ENABLE;
};

}  // namespace v4l2model
