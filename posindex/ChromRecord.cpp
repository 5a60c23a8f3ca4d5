// ChromRecord: writing, reading and searching the chromosome record of a position index.
#include "ChromRecord.h"

#include <fcntl.h>
#include <htslib/hfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

constexpr std::string_view kMagic = "##posidx-chrom";
constexpr std::string_view kVersion = "1";

// Twenty characters hold the longest int64_t, the minimum with its minus sign, so the buffer
// always suffices and the result code can be ignored.
void appendNumber(std::string* out, int64_t v) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out->append(digits, end);
}

// Splits `line` at tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t tab = line.find('\t');
    // With no tab left, tab is npos and substr takes the rest, so an empty line still gives one
    // empty field, and "a<TAB><TAB>b" gives three.
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

template <typename T>
bool number(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars stops quietly at the first character it can't use, so "12x" is refused only because
  // end falls short of the text's end. Overflow comes back through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string ChromRecord::pathFor(const std::string& indexPath) {
  // Only a link needs resolving (one lookup is a few system calls less, and a lookup is short).
  struct stat st;
  std::string path = indexPath;
  // Only the last path component is tested: links among the directories lead to the same directory
  // for the record too. If the lookup or realpath() fails, the path is used as given.
  if (lstat(indexPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(indexPath.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  return path + ".chrom";
}

namespace {

// A record at an address htslib opens, read whole up to the limit.
bool readRemoteRecord(const std::string& path, uint64_t maxBytes, std::string* text,
                      std::string* why) {
  // Cleared so that a failed hopen() which leaves errno alone is reported as EIO, not as some
  // older error.
  errno = 0;
  hFILE* fp = hopen(path.c_str(), "r");
  if (fp == nullptr) {
    const int cause = errno != 0 ? errno : EIO;
    errno = cause;
    *why = std::strerror(cause);
    return false;
  }
  text->clear();
  char buf[1 << 16];
  ssize_t n;
  while ((n = hread(fp, buf, sizeof buf)) > 0) {
    text->append(buf, static_cast<size_t>(n));
    // Stops once the limit is passed, so text holds at most one buffer more than maxBytes.
    if (text->size() > maxBytes) break;
  }
  // Kept before hclose(), which may change errno.
  const int cause = n < 0 ? (errno != 0 ? errno : EIO) : 0;
  // A close error counts only when the reading went well and stayed within the limit; otherwise
  // the read error or the size is the cause reported below.
  if (hclose(fp) != 0 && n >= 0 && text->size() <= maxBytes) {
    // A transfer that ended in an error after its last bytes.
    errno = EIO;
    *why = std::strerror(EIO);
    return false;
  }
  if (cause != 0) {
    errno = cause;
    *why = std::strerror(cause);
    return false;
  }
  if (text->size() > maxBytes) {
    errno = EFBIG;
    *why = "too large: more than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

bool readRecordFile(const std::string& path, uint64_t maxBytes, std::string* text,
                    std::string* why) {
  if (hisremote(path.c_str())) return readRemoteRecord(path, maxBytes, text, why);
  // Not blocking on open: a FIFO must be refused, not waited on for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    // Saved because close() may overwrite errno, which the caller reads.
    const int cause = errno;
    ::close(fd);
    errno = cause;
    *why = std::strerror(cause);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    *why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    errno = EFBIG;
    *why = "too large: " + std::to_string(st.st_size) + " bytes";
    return false;
  }
  text->clear();
  text->reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  // Never more than the limit, should the file grow while it is read.
  while (text->size() <= maxBytes) {
    // At exactly maxBytes one more read still happens: it tells a file that ends there from one
    // that has grown past the limit.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int cause = errno;
      ::close(fd);
      errno = cause;
      *why = std::strerror(cause);
      return false;
    }
  }
  ::close(fd);
  if (text->size() > maxBytes) {
    errno = EFBIG;
    *why = "too large: more than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  return true;
}

uint64_t recordSizeLimit(uint64_t entries) {
  constexpr uint64_t kHeader = 1 << 20;
  constexpr uint64_t kPerRun = 512;
  // Dividing first keeps the product from wrapping; a count too large gives UINT64_MAX. For 1000
  // entries the limit is 1048576 + 512000 = 1560576 bytes.
  return entries > (UINT64_MAX - kHeader) / kPerRun ? UINT64_MAX : kHeader + kPerRun * entries;
}

// The new entry has index entries_ - 1, which is also where the previous run ends. After three
// chr1 entries, the first chr2 makes entries_ 4: chr1 gets count 3 - 0 = 3 and chr2 starts at 3,
// its count left at 0 until it is closed.
void ChromRecord::startRun(std::string_view name) {
  closeRun(entries_ - 1);  // add() has counted this entry already
  current_.assign(name);
  // Taken again after each assign(), which may move the characters that same() compares against.
  currentData_ = current_.data();
  currentSize_ = current_.size();
  runs_.push_back({current_, entries_ - 1, 0});
}

std::string ChromRecord::text(const Record& first, const Record& last) const {
  std::string out(kMagic);
  out += '\t';
  out += kVersion;
  for (int64_t v : {static_cast<int64_t>(entries_), first.position, first.voffset, last.position,
                    last.voffset}) {
    out += '\t';
    appendNumber(&out, v);
  }
  out += '\n';
  // runs() also closes the last run, whose count would otherwise not be settled yet.
  for (const ChromRun& run : runs()) {
    out += run.name;
    out += '\t';
    appendNumber(&out, static_cast<int64_t>(run.first));
    out += '\t';
    appendNumber(&out, static_cast<int64_t>(run.count));
    out += '\n';
  }
  return out;
}

bool ChromRecord::parse(std::string_view text, std::string* error) {
  runs_.clear();
  byName_.clear();
  entries_ = 0;
  const size_t headerEnd = text.find('\n');
  if (headerEnd == std::string_view::npos) {
    *error = "no header line";
    return false;
  }
  const std::vector<std::string_view> header = fields(text.substr(0, headerEnd));
  if (header.size() != 7 || header[0] != kMagic) {
    *error = "not a chromosome record";
    return false;
  }
  if (header[1] != kVersion) {
    *error = "version " + std::string(header[1]) + " is not known";
    return false;
  }
  if (!number(header[2], &entries_) || !number(header[3], &first_.position) ||
      !number(header[4], &first_.voffset) || !number(header[5], &last_.position) ||
      !number(header[6], &last_.voffset)) {
    *error = "damaged header line";
    return false;
  }
  text.remove_prefix(headerEnd + 1);
  uint64_t next = 0;  // the runs must cover the entries in order, without gaps
  for (size_t lineNumber = 2; !text.empty(); ++lineNumber) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      *error = "cut in line " + std::to_string(lineNumber);
      return false;
    }
    const std::vector<std::string_view> f = fields(text.substr(0, end));
    ChromRun run;
    // next never exceeds entries_, so the subtraction can't wrap. With 5 entries, the runs 0,3 and
    // 3,2 take next from 0 to 3 to 5; a second run starting at 4 would be refused.
    if (f.size() != 3 || !number(f[1], &run.first) || !number(f[2], &run.count) ||
        run.first != next || run.count == 0 || run.count > entries_ - next) {
      *error = "damaged line " + std::to_string(lineNumber);
      return false;
    }
    run.name = std::string(f[0]);
    next += run.count;
    runs_.push_back(std::move(run));
    text.remove_prefix(end + 1);
  }
  // Catches a record cut cleanly at a line end, where each remaining line is valid by itself.
  if (next != entries_) {
    *error = "the runs end at entry " + std::to_string(next) + " of " + std::to_string(entries_);
    return false;
  }
  return true;
}

bool ChromRecord::fits(const Record* entries, uint64_t count) const {
  // Returns before entries[0] is touched, as an empty index has no first entry.
  if (count == 0) return count == entries_;
  return fits(entries[0], entries[count - 1], count);
}

bool ChromRecord::fits(const Record& a, const Record& b, uint64_t count) const {
  if (count != entries_) return false;
  if (count == 0) return true;
  return a.position == first_.position && a.voffset == first_.voffset &&
         b.position == last_.position && b.voffset == last_.voffset;
}

void ChromRecord::buildLookup() const {
  // A filled map marks the lookup as built. Its keys are views of the names in runs_, which is why
  // parse() clears both.
  if (!byName_.empty() || runs_.empty()) return;
  for (size_t i = 0; i < runs_.size(); ++i) byName_[runs_[i].name].push_back(i);
}

std::vector<const ChromRun*> ChromRecord::runsOf(std::string_view name) const {
  buildLookup();
  std::vector<const ChromRun*> out;
  const auto found = byName_.find(name);
  if (found == byName_.end()) return out;
  // The pointers lead into runs_ and hold only while it is unchanged.
  for (size_t i : found->second) out.push_back(&runs_[i]);
  return out;
}

const ChromRun* ChromRecord::runAt(uint64_t entry) const {
  // Finds the first run starting after the entry, so the one before it is the candidate. With runs
  // 0,3 and 3,2, entry 2 gives the first run, while entry 5 gives null because 5 < 3 + 2 fails.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), entry,
                                      [](uint64_t e, const ChromRun& r) { return e < r.first; });
  if (after == runs_.begin()) return nullptr;
  const ChromRun& run = *(after - 1);
  return entry < run.first + run.count ? &run : nullptr;
}

std::vector<std::string_view> ChromRecord::chromosomes() const {
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  for (const ChromRun& run : runs_) {
    if (!run.name.empty() && run.name[0] == '#') continue;
    // The views point at names in runs_, not copies. Runs chr1, chr2, chr1 give chr1, chr2.
    if (seen.insert(run.name).second) names.push_back(run.name);
  }
  return names;
}
