// Utils: small byte-search helpers shared by the stream library.
#ifndef BGZFTOOLS_STREAM_UTILS_H_
#define BGZFTOOLS_STREAM_UTILS_H_

// Returns a pointer to the first byte of the NUL-terminated string `s` that equals `c` and lies
// before the terminating NUL, or null when there is none (always null for c == '\0').
// Scans 16 bytes per step with aligned loads, so it may look at up to 15 bytes past the NUL
// but never past the 16-byte block (and so never past the page) that holds the NUL.
const char* ssechr(const char* s, char c);

#endif  // BGZFTOOLS_STREAM_UTILS_H_
