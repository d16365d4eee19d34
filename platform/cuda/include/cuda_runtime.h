// Host stand-in for the part of the CUDA runtime the capture buffers use.
// Managed memory here is page-aligned host memory: the CPU and the V4L2
// driver can use it, there is no GPU to share it with.
#pragma once

#include <cstddef>

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
};
typedef enum cudaError cudaError_t;

enum cudaMemAttachFlags : unsigned int {
    cudaMemAttachGlobal = 0x01,
    cudaMemAttachHost = 0x02,
};

// Never aborts: every failure is returned as an error code.
cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags = cudaMemAttachGlobal);
cudaError_t cudaFree(void* devPtr);
const char* cudaGetErrorString(cudaError_t error);

// Test hook of the host layer only: the next n allocations fail with
// cudaErrorMemoryAllocation. Not part of the real runtime.
void tavrelCudaFailNextAllocations(int n);
// Test hook: allocations made and not yet freed.
size_t tavrelCudaLiveAllocations();
