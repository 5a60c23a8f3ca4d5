// DumpToolkit: typed little-endian reads over a BufferedReader that keep one running byte
// counter, the printers of the dump line format, and the pieces of the index walks that the
// inspectors share (the whole CSI and tabix walks among them).
//
// A dump line is "[%8zu] " (the offset of the field's first byte in the stream), the body and a
// newline, written to stdout.
#ifndef BGZFTOOLS_INSPECT_DUMPTOOLKIT_H_
#define BGZFTOOLS_INSPECT_DUMPTOOLKIT_H_

#include <cstdint>

#include "IO.h"

// Bytes taken from the stream so far: the sum of the widths of all fields read, counting each
// field's full width even when it came short. Only the reads change it.
extern uint64_t offset;

// How many bytes of a byte string the inspectors show before "...".
constexpr int kDumpLimit = 50;

// Reads. Each asks reader->read() for exactly the field's width in one call. When fewer bytes
// come, "Does not read enough bytes!\n" goes to stderr and the missing bytes read as zero.
// `offset` grows by the full width either way. Each returns true when the whole field came.
bool read(BufferedReader* reader, int* value);
bool read(BufferedReader* reader, unsigned int* value);
bool read(BufferedReader* reader, unsigned long* value);
// A byte string of `len` bytes into the caller's buffer of `len` bytes; len <= 0 reads
// nothing, prints nothing and leaves `offset` alone.
bool read(BufferedReader* reader, char* bytes, int len);
bool read(BufferedReader* reader, unsigned char* bytes, int len);
// A byte string of `len` bytes read in bounded pieces, of which only the first `headLen` are
// kept in `head` (missing ones zero): memory stays small whatever length the stream claims.
// Otherwise as the byte-string reads above; the short-read message comes at most once.
bool readHead(BufferedReader* reader, int len, void* head, int headLen);

// Printers: one dump line each, for a field that has just been read.
void dump(char const* name, int value);            // "%s = %d"
void dump(char const* name, unsigned int value);   // "%s = %ld" of the value, never negative
void dump(char const* name, unsigned long value);  // "%s = %zu"
// "%s = %zu (coffset = %zu, uoffset = %zu)": the value, value >> 16, value & 0xFFFF.
void dumpVirtualOffset(char const* name, unsigned long value);
// "%s = " then the escaped bytes: 33..126 as themselves, others as "\<decimal>" (signed or
// unsigned per overload); after `limit` bytes, "..." when more follow. Reads at most
// min(len, limit) bytes of `bytes`.
void dump(char const* name, char const* bytes, int len, int limit);
void dump(char const* name, unsigned char const* bytes, int len, int limit);
// "%s = " then the bytes unescaped, a space, and their values joined by '|'; a single space
// when len < 1.
void dump(char const* name, char const* bytes, int len);
void dump(char const* name, unsigned char const* bytes, int len);
// Only the prefix for `offset` + delta: no body, no newline.
void printOffset(int delta);

// Batches the dump lines into large writes unless stdout is a terminal (where each line goes
// out at once, in step with the messages on stderr); what is held is written at exit. Without
// this call every printer hands its line to stdio straight away. Call before any output.
void bufferStdout();

// Writes out what is held and returns `status`. Whenever the dump cannot be written (here, or
// at any earlier flush), "<tool>: cannot write the output" goes to stderr and the process ends
// with status 1 instead.
int finishOutput(int status);

// Writes `len` bytes to stdout as they are (note lines that carry no offset).
void printText(const char* text, size_t len);

// Walk steps: read one field and print its line. False when the stream ended inside the
// field: the walk stops there.
bool dumpField(BufferedReader* reader, const char* name, int* value);
bool dumpField(BufferedReader* reader, const char* name, unsigned int* value);
bool dumpField(BufferedReader* reader, const char* name, unsigned long* value);
bool dumpVirtualOffsetField(BufferedReader* reader, const char* name, unsigned long* value);
// Reads and prints the 4-byte magic; writes `message` to stderr when it is not `expected`
// (the walk goes on). False only when the magic came short.
bool dumpMagic(BufferedReader* reader, const char* expected, const char* message);
// Reads a byte string of `len` bytes and prints its first kDumpLimit bytes, signed or
// unsigned.
bool dumpByteField(BufferedReader* reader, const char* name, int len, bool asUnsigned);
// Reads and prints `count` pairs of chk_beg and chk_end.
bool dumpChunks(BufferedReader* reader, uint64_t count);
// False, after "<name> = <value> is negative: the index is damaged!\n" on stderr, for a
// length or count below zero.
bool checkNotNegative(const char* name, int value);
// The common end of a walk: n_no_coor when bytes remain, then the end line when none remain.
// Returns the exit status: 1 when n_no_coor came short, else 0.
int dumpTail(BufferedReader* reader);

// Walks a whole CSI index of version 1 or 2 and returns the exit status: 0 when the layout
// was read to its end (a wrong magic included), 1 when it stopped at a cut or a damaged length.
int dumpCsiIndex(BufferedReader* reader, int version);

// Walks a whole tabix index, with the notes on `format` and `meta`; the exit status as for
// dumpCsiIndex.
int dumpTabixIndex(BufferedReader* reader);

#endif  // BGZFTOOLS_INSPECT_DUMPTOOLKIT_H_
