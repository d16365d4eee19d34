// The GPU variant: the capture buffer is managed memory, so the kernel reads
// it where the camera wrote it; only the 256 counts come back.
#include <cuda_runtime.h>

#include "histogram.h"

namespace {

constexpr int kBins = 256;

__global__ void histogramKernel(const uint8_t* pu8Pixels, size_t nPixels,
                                unsigned long long* pu64Bins) {
    __shared__ unsigned int local[kBins];
    for (int i = threadIdx.x; i < kBins; i += blockDim.x) local[i] = 0;
    __syncthreads();
    const size_t stride = static_cast<size_t>(blockDim.x) * gridDim.x;
    for (size_t i = blockIdx.x * static_cast<size_t>(blockDim.x) + threadIdx.x; i < nPixels;
         i += stride)
        atomicAdd(&local[pu8Pixels[i]], 1u);
    __syncthreads();
    for (int i = threadIdx.x; i < kBins; i += blockDim.x)
        atomicAdd(&pu64Bins[i], static_cast<unsigned long long>(local[i]));
}

// One set of counts per worker thread, each on the thread's own stream.
struct deviceBins {
    unsigned long long* m_pu64Bins = nullptr;
    deviceBins() { cudaMalloc(&m_pu64Bins, kBins * sizeof(unsigned long long)); }
    ~deviceBins() { cudaFree(m_pu64Bins); }
    deviceBins(const deviceBins&) = delete;
    deviceBins& operator=(const deviceBins&) = delete;
};

}  // namespace

bool bHistogram(const uint8_t* pu8Pixels, size_t nPixels, histogram& hist) {
    thread_local deviceBins bins;
    if (bins.m_pu64Bins == nullptr) return false;
    cudaStream_t stream = cudaStreamPerThread;
    // Where the CPU and the GPU cannot touch managed memory at once (Jetson),
    // the buffer is tied to this stream while the kernel reads it.
    cudaStreamAttachMemAsync(stream, const_cast<uint8_t*>(pu8Pixels), 0, cudaMemAttachSingle);
    cudaMemsetAsync(bins.m_pu64Bins, 0, kBins * sizeof(unsigned long long), stream);
    histogramKernel<<<32, 256, 0, stream>>>(pu8Pixels, nPixels, bins.m_pu64Bins);
    unsigned long long counts[kBins];
    cudaMemcpyAsync(counts, bins.m_pu64Bins, sizeof counts, cudaMemcpyDeviceToHost, stream);
    cudaStreamAttachMemAsync(stream, const_cast<uint8_t*>(pu8Pixels), 0, cudaMemAttachGlobal);
    // The frame is the camera's again once ProcessFrame returns.
    if (cudaStreamSynchronize(stream) != cudaSuccess) return false;
    for (int i = 0; i < kBins; ++i) hist[i] = counts[i];
    return true;
}
