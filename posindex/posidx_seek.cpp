// posidx-seek: looks a position up in a position index and prints the beginning of the line
// of the compressed VCF file that the found entry points at.
#include <htslib/bgzf.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommandLine.h"
#include "MmapFile.h"
#include "Record.h"

namespace {

constexpr size_t kMaxShown = 50;  // characters of the found line that are printed

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: posidx-seek <compressed VCF> <index file> <position>\n"
               "Finds the first entry with the position (decimal, 0x hexadecimal or 0 octal) in\n"
               "the index and prints it and the first %zu characters of its line.\n",
               kMaxShown);
}

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Output:\n"
      "  On standard output: the entry found (\"position voffset\"), \"found: position voffset\",\n"
      "  and the beginning of the line at that offset. Errors go to standard error.\n"
      "\n"
      "Exit status:\n"
      "  0  the position was found and its line printed\n"
      "  1  a wrong call, a position not in the index (or with a negative offset), an index or\n"
      "     compressed file that cannot be opened, a refused seek, or no line at the offset\n",
      out);
}

enum class Lookup { kFound, kMissing, kFailed };

// Looks for the first entry with `position` among the index's whole entries (a trailing
// partial entry is ignored). An index that cannot be opened or mapped has been reported by
// MmapFile without a line end, which is added here; an empty one is an index without the
// position.
Lookup findEntry(const char* indexPath, int64_t position, Record* found) {
  MmapFile index;
  if (index.open(indexPath) != 0) {
    if (index.data == MAP_FAILED && index.size == 0) {
      std::fprintf(stderr, " (the index %s is empty)\n", indexPath);
      return Lookup::kMissing;
    }
    std::fprintf(stderr, ": %s\n", indexPath);
    return Lookup::kFailed;
  }
  const Record* entry = findFirst(reinterpret_cast<const Record*>(index.data),
                                  static_cast<size_t>(index.size) / sizeof(Record), position);
  if (entry == nullptr) return Lookup::kMissing;
  *found = *entry;
  return Lookup::kFound;
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = answerHelpOrVersion(argc, argv, "posidx-seek", printHelp);
  if (answered >= 0) return answered;
  if (argc >= 2 && isHelpArgument(argv[1])) {
    printHelp(stdout);
    return 0;
  }
  if (argc < 4) {
    printUsage(stderr);
    return 1;
  }
  const char* vcfPath = argv[1];
  const int64_t position = std::strtol(argv[3], nullptr, 0);

  Record entry{};
  const Lookup lookup = findEntry(argv[2], position, &entry);
  if (lookup == Lookup::kFailed) return 1;
  // A negative offset cannot be sought; reporting its entry would only mislead.
  if (lookup == Lookup::kMissing || entry.voffset < 0) {
    std::fputs("Cannot find position!\n", stderr);
    return 1;
  }
  std::printf("%ld %ld\n", entry.position, entry.voffset);
  std::printf("found: %ld %ld\n", position, entry.voffset);

  // The library's own warnings (a seek past the end reads as a missing end-of-file marker)
  // would only confuse the messages below.
  hts_set_log_level(HTS_LOG_OFF);
  errno = 0;
  BGZF* fp = bgzf_open(vcfPath, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", vcfPath,
                 errno != 0 ? std::strerror(errno) : "unknown error");
    return 1;
  }
  int result = 0;
  kstring_t line = KS_INITIALIZE;
  if (bgzf_seek(fp, entry.voffset, SEEK_SET) != 0) {
    std::fputs("seek error!\n", stderr);
    result = 1;
  } else {
    const int r = bgzf_getline(fp, '\n', &line);
    if (r <= 0) std::fprintf(stderr, "getline error, ret = %d!\n", r);
    if (r < 0) {
      result = 1;
    } else {
      if (line.l > 0) std::fwrite(line.s, 1, std::min(line.l, kMaxShown), stdout);
      std::putchar('\n');
    }
  }
  ks_free(&line);
  bgzf_close(fp);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "posidx-seek: cannot write the output\n");
    return 1;
  }
  return result;
}
