// posidx-seek end to end, in the process: a VCF made of the input text (in blocks of the size
// the input asks for), its index and chromosome record as posidx-make's scan gives them, then
// the VCF cut or damaged, the index or the record changed, and queries from the input, on the
// command line or in a regions file, with or without -r and threads. Whatever the input, a
// status 0 means that every printed line is a whole line of the file that a query holds (its
// chromosome, its position), and one query that fails leaves standard output empty. Where
// nothing was changed, no line may be blamed on the index, the record or the file.
#include <htslib/bgzf.h>
#include <htslib/hts_log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ChromRecord.h"
#include "FuzzUtil.h"
#include "IndexScanner.h"
#include "Query.h"
#include "Record.h"
#include "SeekTool.h"

namespace {

// The folder of the run's files, removed when the process ends normally (the end of the fuzzing
// time, -runs). The index's chromosome record is found beside the index by name, so these are
// files of a folder, not files in memory. Kept in a plain array: it outlives the exit handler.
char gFolder[] = "/tmp/seek_fuzzer.XXXXXX";
const char* const kFiles[] = {"v.vcf.gz", "v.idx", "v.idx.chrom", "q.tsv"};

std::string folder() {
  static const bool made = [] {
    if (mkdtemp(gFolder) == nullptr) std::abort();
    std::atexit([] {
      for (const char* name : kFiles) ::unlink((std::string(gFolder) + "/" + name).c_str());
      ::rmdir(gFolder);
    });
    return true;
  }();
  (void)made;
  return gFolder;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::string readFile(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// The lines of the text as bgzf_getline gives them.
std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.insert(line);
    from = end + 1;
  }
  return lines;
}

int64_t positionOf(std::string_view line, std::string_view* chrom) {
  PositionParser parser;
  const char* tab = nullptr;
  const int64_t p = parser.parseLine(line.data(), line.data() + line.size(), &tab);
  *chrom = firstColumn(line.data(), line.data() + line.size(), tab);
  return p;
}

bool someQueryHolds(const std::vector<Query>& queries, std::string_view chrom, int64_t pos) {
  return std::any_of(queries.begin(), queries.end(), [&](const Query& q) {
    return (!q.hasChrom || q.chrom == chrom) && q.beg <= pos && pos <= q.end;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (hts_set_log_level(HTS_LOG_OFF), true);
  (void)quiet;
  fuzzutil::Steering steer(data, size);
  const uint8_t flags = steer.byte();
  const size_t block = 16 + steer.byte() * 4;
  const uint8_t change = steer.byte() % 9;
  const uint16_t a = steer.u16();
  const uint16_t b = steer.u16();
  const uint8_t value = steer.byte();
  const std::string input = steer.rest();
  const size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  const std::string regions = split == std::string::npos ? "" : input.substr(split + 1);
  if (text.size() > 1 << 16 || regions.size() > 4096) return 0;

  const std::string dir = folder();
  const std::string vcf = dir + "/v.vcf.gz";
  const std::string index = dir + "/v.idx";
  const std::string record = index + ".chrom";
  const std::string regionsFile = dir + "/q.tsv";
  fuzzutil::writeBgzfBlocks(vcf, text, block, "w1");

  // The index as posidx-make writes it.
  std::vector<Record> entries;
  ChromRecord chromosomes;
  {
    BGZF* fp = bgzf_open(vcf.c_str(), "rb");
    if (fp == nullptr) std::abort();
    const ScanStatus status = scanIndexEntries(
        fp,
        [&](int64_t position, int64_t voffset, uint64_t, bool, std::string_view column) {
          chromosomes.add(column);
          entries.push_back({position, voffset});
          return true;
        },
        nullptr);
    bgzf_close(fp);
    fuzzutil::check(status == ScanStatus::kDone, "the scan of an intact file failed");
  }
  std::string recordText = entries.empty() ? chromosomes.text({}, {})
                                           : chromosomes.text(entries.front(), entries.back());

  // One change, or none.
  std::string bytes = readFile(vcf);
  switch (change) {
    case 1:  // the file cut short
      bytes.resize(std::min<size_t>(bytes.size(), a));
      break;
    case 2:  // a byte changed
      if (!bytes.empty())
        bytes[a % bytes.size()] = static_cast<char>(bytes[a % bytes.size()] ^ (value | 1));
      break;
    case 3:  // an entry with another's offset
      if (!entries.empty())
        entries[a % entries.size()].voffset = entries[b % entries.size()].voffset;
      break;
    case 4:  // two entries swapped
      if (!entries.empty()) std::swap(entries[a % entries.size()], entries[b % entries.size()]);
      break;
    case 5:  // an entry's position changed
      if (!entries.empty()) {
        int64_t& p = entries[a % entries.size()].position;
        p = static_cast<int64_t>(static_cast<uint64_t>(p) +
                                 static_cast<uint64_t>(static_cast<int8_t>(value)));
      }
      break;
    case 6: {  // a run boundary moved by up to three entries either way
      std::vector<ChromRun> runs = chromosomes.runs();
      if (runs.size() < 2) break;
      const size_t r = 1 + a % (runs.size() - 1);
      const int64_t k = value % 7 - 3;
      if (k == 0 || (k > 0 && runs[r].count <= static_cast<uint64_t>(k)) ||
          (k < 0 && runs[r - 1].count <= static_cast<uint64_t>(-k))) {
        break;
      }
      runs[r].first += static_cast<uint64_t>(k);
      runs[r].count -= static_cast<uint64_t>(k);
      runs[r - 1].count += static_cast<uint64_t>(k);
      recordText.resize(recordText.find('\n') + 1);
      for (const ChromRun& run : runs) {
        recordText +=
            run.name + "\t" + std::to_string(run.first) + "\t" + std::to_string(run.count) + "\n";
      }
      break;
    }
    case 7:  // the index cut short
      entries.resize(std::min<size_t>(entries.size(), a));
      break;
    case 8:  // the record's text changed at a byte
      if (!recordText.empty()) recordText[a % recordText.size()] = static_cast<char>(value);
      break;
    default:
      break;
  }
  writeFile(vcf, bytes);
  std::string indexBytes;
  for (const Record& r : entries) {
    char e[16];
    encodeRecord(e, r.position, r.voffset);
    indexBytes.append(e, sizeof e);
  }
  writeFile(index, indexBytes);
  writeFile(record, recordText);
  writeFile(regionsFile, regions);

  // The queries, as the tool reads them.
  std::vector<Query> queries;
  std::vector<std::string> argumentQueries;
  for (std::string_view rest = regions; !rest.empty() && argumentQueries.size() < 3;) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Query q;
    if ((flags & 4) == 0) {
      if (line.empty() || line[0] == '-' || line.find('\0') != std::string_view::npos) continue;
      if (parseQuery(line, &q)) queries.push_back(q);
      argumentQueries.emplace_back(line);
    } else if (parseRegionLine(line, &q) == RegionLine::kQuery) {
      queries.push_back(q);
    }
  }
  if ((flags & 4) != 0) {
    queries.clear();
    for (std::string_view rest = regions; !rest.empty();) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Query q;
      if (parseRegionLine(line, &q) == RegionLine::kQuery) queries.push_back(q);
    }
  }
  std::vector<std::string> args = {"posidx-seek"};
  const bool records = (flags & 1) != 0;
  if (records) args.push_back("-r");
  if ((flags & 2) != 0) args.insert(args.end(), {"-@", "2"});
  if ((flags & 4) != 0) args.insert(args.end(), {"-R", regionsFile});
  args.insert(args.end(), {vcf, index});
  if ((flags & 4) == 0) {
    if (argumentQueries.empty()) return 0;
    args.insert(args.end(), argumentQueries.begin(), argumentQueries.end());
  }
  const auto seek = [](std::vector<std::string> words, int* status, std::string* out,
                       std::string* err) {
    std::vector<char*> pointers;
    for (std::string& s : words) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    fuzzutil::Capture capturedOut(&stdout);
    fuzzutil::Capture capturedErr(&stderr);
    *status = runPosidxSeek(static_cast<int>(words.size()), pointers.data());
    *out = capturedOut.finish();
    *err = capturedErr.finish();
  };
  int status;
  std::string out, err;
  seek(args, &status, &out, &err);
  // A regions file read on threads (in pieces, sorted and merged there) says what one thread
  // says, byte for byte.
  if ((flags & 6) == 6) {
    std::vector<std::string> one = args;
    one.erase(std::find(one.begin(), one.end(), "-@"), std::find(one.begin(), one.end(), "-@") + 2);
    int oneStatus;
    std::string oneOut, oneErr;
    seek(one, &oneStatus, &oneOut, &oneErr);
    fuzzutil::check(oneStatus == status && oneOut == out && oneErr == err,
                    "threads change what a regions file gives", oneOut + oneErr, out + err);
  }

  const std::set<std::string> lines = linesOf(text);
  fuzzutil::check(out.empty() || out.back() == '\n', "the output ends inside a line", "", out);
  if (status != 0 && argumentQueries.size() == 1 && (flags & 4) == 0) {
    fuzzutil::check(out.empty(), "one query failed and printed", "", out);
  }
  if (status == 0) {
    // In the order printed: with -r each line a record; without, three lines per answer.
    std::vector<std::string> ordered;
    for (size_t from = 0; from < out.size();) {
      const size_t end = out.find('\n', from);
      ordered.push_back(out.substr(from, end - from));
      from = end + 1;
    }
    if (records) {
      for (const std::string& line : ordered) {
        std::string_view chrom;
        const int64_t pos = positionOf(line, &chrom);
        fuzzutil::check(lines.count(line) == 1, "a printed line is no whole line of the file", "",
                        line);
        fuzzutil::check(line.empty() || line[0] != '#', "a header line printed as a record", "",
                        line);
        fuzzutil::check(someQueryHolds(queries, chrom, pos), "a printed record is in no query", "",
                        line);
      }
    } else {
      fuzzutil::check(ordered.size() % 3 == 0, "an answer is not three lines", "", out);
      for (size_t i = 0; i + 2 < ordered.size(); i += 3) {
        const std::string& start = ordered[i + 2];
        const int64_t entry = std::strtoll(ordered[i].c_str(), nullptr, 10);
        bool known = false;
        for (const std::string& line : lines) {
          if (line.compare(0, 50, start) != 0 ||
              start.size() != std::min<size_t>(line.size(), 50)) {
            continue;
          }
          std::string_view chrom;
          const int64_t pos = positionOf(line, &chrom);
          known = known || (pos == entry && someQueryHolds(queries, chrom, pos));
        }
        fuzzutil::check(known, "an answer's line is no line of the file that a query holds", "",
                        ordered[i] + "\n" + start);
      }
    }
  }
  if (change == 0) {
    const std::string blames[] = {"posidx-seek: the index " + index + " does not belong to ",
                                  "posidx-seek: the index " + index + " is damaged",
                                  "posidx-seek: the chromosome record ",
                                  "posidx-seek: cannot read " + vcf,
                                  "seek error!",
                                  "getline error, ret = "};
    for (const std::string& line : linesOf(err)) {
      for (const std::string& blame : blames) {
        fuzzutil::check(line.compare(0, blame.size(), blame) != 0,
                        "an intact file, index and record are blamed", blame, err);
      }
    }
  }
  return 0;
}
