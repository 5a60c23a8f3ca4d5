// TempFiles: the temporary files of builds, for signal handlers.
#include "TempFiles.h"

#include <unistd.h>

#include <atomic>

namespace {

constexpr int kSlots = 16;  // builds at once in one process that a signal cleans up after
TempSlot gSlots[kSlots];
std::atomic<bool> gTaken[kSlots];

}  // namespace

TempSlot* takeTempSlot() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (gTaken[i].compare_exchange_strong(expected, true)) {
      gSlots[i].live = 0;
      return &gSlots[i];
    }
  }
  return nullptr;
}

void returnTempSlot(TempSlot* slot) {
  const long i = slot - gSlots;
  if (i < 0 || i >= kSlots) return;
  slot->live = 0;
  gTaken[i].store(false);
}

void removeTemporaryFiles() {
  for (TempSlot& slot : gSlots) {
    if (slot.live) unlink(slot.path);
  }
}
