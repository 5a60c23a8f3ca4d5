// TempFiles: the temporary files of index builds in progress, which must not outlive a failed or
// interrupted build. A program that ends on a signal removes them from its handler.
#ifndef BGZFTOOLS_POSINDEX_TEMPFILES_H_
#define BGZFTOOLS_POSINDEX_TEMPFILES_H_

#include <climits>

// The name of one temporary file while it exists. A build takes a free slot, or keeps the file
// to itself when all are taken (only a signal then leaves it behind).
struct TempSlot {
  char path[PATH_MAX + 16];
  volatile int live;
};

// A free slot, or null.
TempSlot* takeTempSlot();
// Gives the slot back (its file gone or renamed).
void returnTempSlot(TempSlot* slot);

// Unlinks every temporary file that exists; only async-signal-safe calls.
void removeTemporaryFiles();

#endif  // BGZFTOOLS_POSINDEX_TEMPFILES_H_
