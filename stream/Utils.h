// Utils: small byte-search helpers shared by the stream library.
#ifndef BGZFTOOLS_STREAM_UTILS_H_
#define BGZFTOOLS_STREAM_UTILS_H_

// Returns a pointer to the first byte of the NUL-terminated string `s` that equals `c` and lies
// before the terminating NUL, or null when there is none (always null for c == '\0').
// On x86-64 (any target with SSE2) it scans 16 bytes per step with aligned loads, so it may look
// at up to 15 bytes past the NUL but never past the 16-byte block (and so never past the page)
// that holds the NUL. Elsewhere (aarch64, ...) it is ssechrPortable.
const char* ssechr(const char* s, char c);

// The same search without SIMD intrinsics, reading no byte past the NUL: what ssechr is on
// targets without SSE2. Built on every target, so that both forms are tested against each other.
const char* ssechrPortable(const char* s, char c);

#endif  // BGZFTOOLS_STREAM_UTILS_H_
