#pragma once
// What the processor offers beyond the portable kernels, asked once at start.

// True on x86-64 processors with carry-less multiplication (PCLMULQDQ) and SSE4.1.
bool HasCarrylessMultiply();

// True on x86-64 processors with 256-bit integer vectors (AVX2).
bool HasAvx2();
