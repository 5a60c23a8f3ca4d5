// posidx-seek: looks a position up in a position index and prints the beginning of the line
// of the compressed VCF file that the found entry points at.
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "IndexScanner.h"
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
      "  and the beginning of the line at that offset, printed only once that line has been\n"
      "  read and holds the position. Errors go to standard error.\n"
      "\n"
      "Exit status:\n"
      "  0  the position was found and its line printed\n"
      "  1  a wrong call or an invalid position, a position not in the index (or with a\n"
      "     negative offset), an index or compressed file that cannot be opened, an index\n"
      "     that does not belong to the compressed file, a refused seek, no line at the\n"
      "     offset, or output that cannot be written\n",
      out);
}

// The position argument: one whole number as strtol(..., 0) reads it (leading white space, an
// optional sign, decimal, 0x hexadecimal or leading-0 octal) that fits 64 bits. Anything else
// would silently become some other position (usually 0, the column header).
bool parsePosition(const char* text, int64_t* position) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  *position = static_cast<int64_t>(value);
  return true;
}

const char* causeOf(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

enum class Lookup { kFound, kMissing, kFailed };

// Looks for the first entry with `position` among the index's whole entries (a trailing
// partial entry is ignored). An index that cannot be opened or mapped has been reported by
// MmapFile without a line end, which is added here with the cause; an empty one is an index
// without the position.
Lookup findEntry(const char* indexPath, int64_t position, Record* found) {
  MmapFile index;
  if (index.open(indexPath) != 0) {
    const int cause = errno;
    if (index.data == MAP_FAILED && index.size == 0) {
      std::fprintf(stderr, " (the index %s is empty)\n", indexPath);
      return Lookup::kMissing;
    }
    std::fprintf(stderr, "\nposidx-seek: cannot open %s: %s\n", indexPath, causeOf(cause));
    return Lookup::kFailed;
  }
  const Record* entry = findFirst(reinterpret_cast<const Record*>(index.data),
                                  static_cast<size_t>(index.size) / sizeof(Record), position);
  if (entry == nullptr) return Lookup::kMissing;
  *found = *entry;
  return Lookup::kFound;
}

// The one line for an index that was not built from this compressed file (another file, or
// this one before it was rewritten): its entries lead to the wrong lines.
void notThisFile(const char* indexPath, const char* vcfPath, const std::string& why) {
  std::fprintf(stderr,
               "posidx-seek: the index %s does not belong to %s (%s); rebuild it with "
               "posidx-make\n",
               indexPath, vcfPath, why.c_str());
}

// After a block that cannot be read: a damaged block, or no block at all where the entry says
// one starts (an offset from another file).
void reportUnreadable(const BGZF* fp, const char* vcfPath, const char* indexPath,
                      const std::string& which) {
  if (fp->errcode & BGZF_ERR_HEADER) {
    notThisFile(indexPath, vcfPath, which + " does not point at a BGZF block");
  } else {
    std::fprintf(stderr, "posidx-seek: cannot read %s: damaged block at compressed offset %lld\n",
                 vcfPath, static_cast<long long>(fp->block_address));
  }
}

// Reads the line that `entry` points at into *line and checks that it is the line the entry was
// made for: the offset starts a line, and the line is one that gets an entry, with the entry's
// position (parsed as posidx-make parses it). Returns the exit status: 0 when it is, otherwise
// 1 after the messages.
int readEntryLine(BGZF* fp, const Record& entry, const char* vcfPath, const char* indexPath,
                  kstring_t* line) {
  if (bgzf_seek(fp, entry.voffset, SEEK_SET) != 0) {
    std::fputs("seek error!\n", stderr);
    return 1;
  }
  // The seek only places the handle. Loading the block here (the offset inside it is kept)
  // shows whether a block starts at the entry's address and the byte before the line when that
  // byte lies in the same block. A block that cannot be read is not retried: htslib would go on
  // with the block behind it.
  const std::string which = "the entry of position " + std::to_string(entry.position);
  if (bgzf_read_block(fp) != 0) {
    std::fputs("getline error, ret = -2!\n", stderr);
    reportUnreadable(fp, vcfPath, indexPath, which);
    return 1;
  }
  if (fp->block_length == 0) {
    std::fputs("getline error, ret = -1!\n", stderr);
    notThisFile(indexPath, vcfPath, which + " points past the end of the file");
    return 1;
  }
  const int uoffset = static_cast<int>(entry.voffset & 0xFFFF);
  if (uoffset > 0) {
    const char* block = static_cast<const char*>(fp->uncompressed_block);
    if (uoffset >= fp->block_length || block[uoffset - 1] != '\n') {
      notThisFile(indexPath, vcfPath, which + " points into the middle of a line");
      return 1;
    }
  }
  const int r = bgzf_getline(fp, '\n', line);
  if (r <= 0) std::fprintf(stderr, "getline error, ret = %d!\n", r);
  if (r < 0) {
    // The line runs on into a block that cannot be read.
    reportUnreadable(fp, vcfPath, indexPath, which);
    return 1;
  }
  if (r == 0) {
    notThisFile(indexPath, vcfPath, which + " points at an empty line");
    return 1;
  }
  if (line->l >= 2 && line->s[0] == '#' && line->s[1] == '#') {
    notThisFile(indexPath, vcfPath, which + " points at a meta-information line");
    return 1;
  }
  PositionParser parser;
  const int64_t found = parser.parseLine(line->s, line->s + line->l);
  if (found != entry.position) {
    notThisFile(indexPath, vcfPath, which + " points at a line of position " + std::to_string(found));
    return 1;
  }
  return 0;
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
  const char* indexPath = argv[2];
  int64_t position = 0;
  if (!parsePosition(argv[3], &position)) {
    std::fprintf(stderr, "posidx-seek: invalid position: '%s'\n", argv[3]);
    return 1;
  }

  Record entry{};
  const Lookup lookup = findEntry(indexPath, position, &entry);
  if (lookup == Lookup::kFailed) return 1;
  // A negative offset cannot be sought; reporting its entry would only mislead.
  if (lookup == Lookup::kMissing || entry.voffset < 0) {
    std::fputs("Cannot find position!\n", stderr);
    return 1;
  }

  // The library's own warnings (a seek past the end reads as a missing end-of-file marker)
  // would only confuse the messages below.
  hts_set_log_level(HTS_LOG_OFF);
  errno = 0;
  BGZF* fp = bgzf_open(vcfPath, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", vcfPath, causeOf(errno));
    return 1;
  }
  int result = 0;
  kstring_t line = KS_INITIALIZE;
  // Offsets into plain or gzip data cannot have come from posidx-make, which indexes only BGZF.
  if (bgzf_compression(fp) != bgzf) {
    notThisFile(indexPath, vcfPath, std::string(vcfPath) + " is not BGZF-compressed");
    result = 1;
  } else {
    result = readEntryLine(fp, entry, vcfPath, indexPath, &line);
  }
  if (result == 0) {
    // Nothing reaches standard output before the line is known to be the entry's.
    std::printf("%ld %ld\n", entry.position, entry.voffset);
    std::printf("found: %ld %ld\n", position, entry.voffset);
    std::fwrite(line.s, 1, std::min(line.l, kMaxShown), stdout);
    std::putchar('\n');
  }
  ks_free(&line);
  bgzf_close(fp);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "posidx-seek: cannot write the output\n");
    return 1;
  }
  return result;
}
