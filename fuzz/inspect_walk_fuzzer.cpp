// Feeds arbitrary bytes to one inspector's walk, in-process, as a plain-file index. The walk
// must end without a crash or a hang in bounded memory, and whenever the bytes are walked as
// they are (no gzip or bzip2 signature), print exactly what the independent reference walk
// of the test suite computes: the same stdout, stderr and exit status.
//
// Built three times, with FUZZ_LAYOUT set to 1 (csi1-dump), 2 (csi2-dump) or 0 (tbi-dump).
#include <cstdint>
#include <cstdio>
#include <string>

#include "DumpToolkit.h"
#include "FuzzUtil.h"
#include "IndexTestUtil.h"

namespace {

int walk(BufferedReader* reader) {
#if FUZZ_LAYOUT == 0
  return dumpTabixIndex(reader);
#else
  return dumpCsiIndex(reader, FUZZ_LAYOUT);
#endif
}

constexpr indextest::Layout kLayout = FUZZ_LAYOUT == 0   ? indextest::Layout::kTabix
                                      : FUZZ_LAYOUT == 1 ? indextest::Layout::kCsi1
                                                         : indextest::Layout::kCsi2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzutil::MemFile file("index");
  file.set(data, size);
  // The tools read through a 1,024-byte buffer; smaller ones move the refills to other fields,
  // which must change nothing.
  static const int kCapacities[] = {1024, 7, 1};
  const int capacity = kCapacities[size % 3];

  offset = 0;  // the one process-wide counter, zero at the start of every walk
  fuzzutil::Capture out(&stdout);
  fuzzutil::Capture err(&stderr);
  int status;
  {
    BufferedReader reader(file.path(), capacity);
    status = walk(&reader);
  }
  const std::string gotOut = out.finish();
  const std::string gotErr = err.finish();

  if (AbstractFileReader::checkFileType(file.path()) != 0) return 0;  // decompressed first
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const indextest::Dump want = indextest::referenceDump(bytes, kLayout);
  fuzzutil::check(want.out == gotOut, "stdout differs from the reference walk", want.out, gotOut);
  fuzzutil::check(want.err == gotErr, "stderr differs from the reference walk", want.err, gotErr);
  fuzzutil::check(want.status == status, "exit status differs from the reference walk",
                  std::to_string(want.status), std::to_string(status));
  return 0;
}
