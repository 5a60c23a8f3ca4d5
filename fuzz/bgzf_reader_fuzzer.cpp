// Reads arbitrary bytes through BufferedReader under an index name (".tbi"), that is through
// the remote-capable reader in BGZF mode, with small capacities and a mix of read and getc.
// What comes out must be exactly the data of the blocks before the first one that the BGZF
// library cannot read, as its own block loop finds them: nothing lost before damage, nothing
// taken from behind it.
#include <htslib/bgzf.h>
#include <htslib/hts_log.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzUtil.h"
#include "IO.h"

namespace {

std::string gDir;
std::string gName;

void removeName() {
  unlink(gName.c_str());
  rmdir(gDir.c_str());
}

// The data the BGZF library's block loop delivers up to the first block it cannot read.
std::string referenceData(const char* path) {
  std::string data;
  BGZF* fp = bgzf_open(path, "r");
  if (fp == nullptr) return data;
  if (!fp->is_compressed) {
    char buf[4096];
    ssize_t n;
    while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  } else {
    while (bgzf_read_block(fp) == 0 && fp->block_length > 0) {
      data.append(static_cast<const char*>(fp->uncompressed_block),
                  static_cast<size_t>(fp->block_length));
    }
  }
  bgzf_close(fp);
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hts_set_log_level(HTS_LOG_OFF);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzutil::MemFile file("index");
  if (gName.empty()) {
    char pattern[] = "/tmp/bgzf-reader-fuzzer.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    gDir = pattern;
    gName = gDir + "/input.tbi";
    if (symlink(file.path(), gName.c_str()) != 0) std::abort();
    std::atexit(removeName);
  }
  file.set(data, size);
  const std::string want = referenceData(file.path());

  static const int kCapacities[] = {1024, 1, 7, 300};
  BufferedReader reader(gName.c_str(), kCapacities[size % 4]);
  std::string got;
  char buf[700];
  for (size_t step = 0;; ++step) {
    if (step % 5 == 4) {
      const int c = reader.getc();
      if (c < 0) break;
      got += static_cast<char>(c);
    } else {
      const int len = 1 + static_cast<int>((step * 131) % sizeof buf);
      const int n = reader.read(buf, len);
      fuzzutil::check(n >= 0 && n <= len, "read count in range");
      got.append(buf, static_cast<size_t>(n));
      if (n < len) break;
    }
  }
  fuzzutil::check(want == got, "data differs from the library's blocks", std::to_string(want.size()),
                  std::to_string(got.size()));
  fuzzutil::check(reader.isEof() && reader.read(buf, 10) == 0 && reader.getc() == -1,
                  "nothing more after the end");
  return 0;
}
