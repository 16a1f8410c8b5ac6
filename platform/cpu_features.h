#pragma once
// What the processor offers beyond the portable kernels, asked once at start.

// True on x86-64 processors with carry-less multiplication (PCLMULQDQ) and SSE4.1.
bool HasCarrylessMultiply();

// True on x86-64 processors with 256-bit integer vectors (AVX2), when this build carries the
// kernels that use them.
bool HasAvx2();

// True on x86-64 processors with 512-bit carry-less multiplication (VPCLMULQDQ with
// AVX-512 F, BW and VL), when this build carries the kernels that use it.
bool HasCarrylessMultiply512();
