/*
 * Implements the managed-memory calls on page-aligned host memory and keeps a set of the pointers
 * handed out. Allocation adds a pointer to the set, freeing must find it there first, and the live
 * count is the size of that set. One mutex guards the set, while the counter of forced failures is
 * a separate atomic.
 */
#include <cuda_runtime.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Every pointer handed out, so that a stray cudaFree returns an error
// instead of corrupting the heap, as the real runtime does.
struct Registry {
    std::mutex mtx;
    std::unordered_set<void*> live;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: frees may come late in exit
    return *r;
}

std::atomic<int> g_failNext{0};

}  // namespace

cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
    if (devPtr == nullptr || size == 0 ||
        (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost)) {
        return cudaErrorInvalidValue;
    }
    *devPtr = nullptr;
    int pending = g_failNext.load();
    // A failed exchange reloads pending, so concurrent callers each use up one forced failure and
    // the counter cannot drop below zero.
    while (pending > 0 && !g_failNext.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0) return cudaErrorMemoryAllocation;

    const size_t page = static_cast<size_t>(getpagesize());
    // Keeps the rounding below from wrapping. With 4096-byte pages, 5000 becomes 8192; the mask
    // needs a power-of-two page size.
    if (size > SIZE_MAX - page) return cudaErrorMemoryAllocation;
    const size_t rounded = (size + page - 1) & ~(page - 1);
    void* p = nullptr;
    if (posix_memalign(&p, page, rounded) != 0 || p == nullptr) return cudaErrorMemoryAllocation;
    try {
        std::lock_guard lk(registry().mtx);
        registry().live.insert(p);
    } catch (const std::bad_alloc&) {
        std::free(p);
        return cudaErrorMemoryAllocation;
    }
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (devPtr == nullptr) return cudaSuccess;
    {
        std::lock_guard lk(registry().mtx);
        // Erase comes before free: once freed, the address could be handed to another thread,
        // whose new entry a later erase would remove.
        if (registry().live.erase(devPtr) == 0) return cudaErrorInvalidValue;
    }
    std::free(devPtr);
    return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
    }
    return "unrecognized error code";
}

void tavrelCudaFailNextAllocations(int n) { g_failNext.store(n < 0 ? 0 : n); }

size_t tavrelCudaLiveAllocations() {
    std::lock_guard lk(registry().mtx);
    return registry().live.size();
}
