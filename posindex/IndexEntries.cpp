// IndexEntries: the entries of a position index, a window or a block at a time.
#include "IndexEntries.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "AddressSpace.h"
#include "Messages.h"

using Kind = bgzftools::ErrorKind;

namespace {

constexpr uint64_t kEntry = sizeof(Record);

const char* causeText(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

// Addresses whose requests can carry a Range header (htslib's libcurl, S3 and GCS handlers):
// one request reads exactly the bytes asked for. Anything else is read by seeking one stream.
bool takesRangeHeader(const std::string& address) {
  for (std::string_view scheme : {"http://", "https://", "s3://", "s3+http://", "s3+https://",
                                  "gs://", "gs+http://", "gs+https://"}) {
    if (address.size() > scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void throwFailure(Kind kind, int error, std::string message) {
  throw EntriesFailure{kind, error, std::move(message)};
}

}  // namespace

std::string addressSpaceLimitNote(uint64_t wanted) {
  const uint64_t limit = addressSpaceLimit();
  if (limit == 0) return std::string();
  const double mb = 1 << 20;
  const double inUse = static_cast<double>(addressSpaceInUse()) / mb;
  const double most = static_cast<double>(limit) / mb;
  if (wanted == 0) return formatText(BGZFTOOLS_ADDRESS_SPACE_NOTE, most, inUse);
  return formatText(" (this needs %.1f MB of address space, and ulimit -v limits it to %.1f MB)",
                    inUse + static_cast<double>(wanted) / mb, most);
}

std::string limitNoteIfOutOfMemory(int error, uint64_t wanted) {
  return error == ENOMEM ? addressSpaceLimitNote(wanted) : std::string();
}

// ---- remote

struct IndexEntries::Remote {
  static constexpr size_t kCapacity = 512;    // blocks held at the most: 32 MiB
  static constexpr uint64_t kPrepared = 256;  // blocks one call of prepare() reads at the most
  // Blocks read through rather than asked for again: a request costs about what a megabyte
  // does on a loaded connection, and far more on one far away.
  static constexpr uint64_t kMergeGap = 16;
  static constexpr uint64_t kSmall = 16;        // a stretch this short is read whole
  static constexpr uint64_t kMaxAhead = 64;     // blocks read ahead of entries taken in order
  static constexpr uint64_t kFirstWindow = 16;  // blocks a search's first guess reads at most,
  static constexpr uint64_t kMaxWindow = 64;    // and a guess after misses

  std::string address;
  std::string tool;
  uint64_t count = 0;
  bool ranged = false;
  std::optional<Known> known;
  hFILE* stream = nullptr;  // without ranged requests: one stream, sought
  int64_t streamAt = -1;
  RemoteReads reads;

  // A block's entries lie in the buffer of the request that brought them, kept while any of
  // its blocks is held: no copy of them is made.
  struct Block {
    std::shared_ptr<char[]> request;
    const Record* entries = nullptr;
    uint64_t count = 0;
    uint64_t used = 0;
  };
  std::unordered_map<uint64_t, Block> blocks;
  // Entry numbers and their positions: the first and last entry of every block read, and the
  // index's own ends. They stay when a block goes, for the guesses of later searches.
  std::vector<std::pair<uint64_t, int64_t>> anchors;
  uint64_t clock = 0;
  bool answered = false;            // a request has brought its bytes
  bool tailRead = false;            // the last block has been read (and the size of the index seen)
  uint64_t aheadFrom = UINT64_MAX;  // the block after the last one read for entries in order
  uint64_t ahead = 1;
  // Entries kept for a second pass (keep()), ascending and without repeats.
  std::vector<std::pair<uint64_t, Record>> kept;
  bool keeping = true;
  static constexpr size_t kMostKept = size_t{1} << 21;  // 48 MiB

  const Record* keptAt(uint64_t at) const {
    const auto it = std::lower_bound(kept.begin(), kept.end(), at,
                                     [](const auto& k, uint64_t v) { return k.first < v; });
    return it != kept.end() && it->first == at ? &it->second : nullptr;
  }

  // Blocks [first, second) that many searches will read nearly all of: read in large requests.
  std::vector<std::pair<uint64_t, uint64_t>> dense;

  // The end of the dense stretch that holds block b, or 0.
  uint64_t denseEnd(uint64_t b) const {
    const auto it = std::upper_bound(dense.begin(), dense.end(), b,
                                     [](uint64_t v, const auto& d) { return v < d.first; });
    if (it == dense.begin()) return 0;
    const auto& d = *std::prev(it);
    return b < d.second ? d.second : 0;
  }
  // Reads, for block b of a dense stretch, as much of the stretch from b on as one request may
  // bring, up to the first block that is held.
  bool readDense(uint64_t b) {
    const uint64_t end = denseEnd(b);
    if (end == 0) return false;
    uint64_t stop = b + 1;
    while (stop < end && stop - b < kPrepared && blocks.count(stop) == 0) ++stop;
    read(b, stop);
    return true;
  }

  ~Remote() {
    if (stream != nullptr) hclose_abruptly(stream);
  }

  uint64_t blockCount() const { return (count + kBlockEntries - 1) / kBlockEntries; }

  void addAnchor(uint64_t at, int64_t position) {
    auto it = std::lower_bound(anchors.begin(), anchors.end(), at,
                               [](const auto& a, uint64_t v) { return a.first < v; });
    if (it != anchors.end() && it->first == at) return;
    anchors.insert(it, {at, position});
  }
  std::optional<int64_t> positionAt(uint64_t at) const {
    auto it = std::lower_bound(anchors.begin(), anchors.end(), at,
                               [](const auto& a, uint64_t v) { return a.first < v; });
    if (it != anchors.end() && it->first == at) return it->second;
    const auto b = blocks.find(at / kBlockEntries);
    if (b != blocks.end()) return b->second.entries[at % kBlockEntries].position;
    return std::nullopt;
  }
  const Block* block(uint64_t b) {
    const auto it = blocks.find(b);
    if (it == blocks.end()) return nullptr;
    it->second.used = ++clock;
    return &it->second;
  }

  [[noreturn]] void damaged(const std::string& why) const {
    throwFailure(Kind::kDamaged, 0,
                 tool + ": the index " + address + " is damaged (" + why +
                     "); rebuild it with posidx-make\n");
  }
  [[noreturn]] void cannotOpen(int error) const {
    throwFailure(Kind::kCannotOpen, error,
                 tool + ": cannot open " + address + ": " + causeText(error) + "\n");
  }
  [[noreturn]] void cutShort(uint64_t start, uint64_t length, int error) const {
    cannotRead(formatText("the transfer of bytes %" PRIu64 " to %" PRIu64 " was cut short (%s)",
                          start, start + length - 1, causeText(error)));
  }
  [[noreturn]] void cannotRead(const std::string& why) const {
    throwFailure(Kind::kDamaged, 0, tool + ": cannot read " + address + ": " + why + "\n");
  }

  // Reads blocks [b0, b1) in one request and holds them.
  void read(uint64_t b0, uint64_t b1) {
    b1 = std::min(b1, blockCount());
    if (b0 >= b1) return;
    const uint64_t start = b0 * kBlockEntries * kEntry;
    const uint64_t end = std::min(b1 * kBlockEntries, count) * kEntry;
    const uint64_t want = end - start;
    const bool last = b1 == blockCount();
    if (last) tailRead = true;
    // The last block is asked for with 16 bytes more: an index longer than its record says, or
    // ending in part of an entry, shows. One byte more than that (or than any other request)
    // comes only from a server that sent more than it was asked for.
    const uint64_t asked = want + (last ? kEntry : 0);
    std::shared_ptr<char[]> bytes(new char[asked + 1]);
    uint64_t got = ranged ? transferRange(start, want, asked, bytes.get())
                          : transferSought(start, want, asked, bytes.get());
    // A stream that ends early may have lost its transfer on the way (as FTP servers do now and
    // then after a restart at another offset): a fresh one tells whether the index ends there.
    if (!ranged && got < want) got = transferSought(start, want, asked, bytes.get());
    reads.bytes += got;
    answered = true;
    if (got > asked) {
      cannotRead("the server does not support range requests (it answered a request for " +
                 std::to_string(asked) +
                 " bytes with more); download the index and look up with the local copy");
    }
    if (got < want) {
      damaged("it ends inside entry " + std::to_string(start / kEntry + got / kEntry + 1) +
              ", where its chromosome record counts " + std::to_string(count));
    }
    if (last && got > want) {
      if (got - want < kEntry) {
        damaged("it ends in " + std::to_string(got - want) + " bytes that make no whole entry");
      }
      misfit();
    }
    for (uint64_t b = b0; b < b1; ++b) {
      const uint64_t first = b * kBlockEntries;
      const uint64_t n = std::min(count - first, kBlockEntries);
      Block& held = blocks[b];
      held.request = bytes;
      held.entries = reinterpret_cast<const Record*>(bytes.get() + (first * kEntry - start));
      held.count = n;
      held.used = ++clock;
      addAnchor(first, held.entries[0].position);
      addAnchor(first + n - 1, held.entries[n - 1].position);
      if (known) {
        if (first == 0 && !same(held.entries[0], known->first)) misfit();
        if (first + n == count && !same(held.entries[n - 1], known->last)) misfit();
      }
    }
    evict(b0, b1);
  }

  // One request with a Range header for `asked` bytes from `start`; reads up to one byte more.
  uint64_t transferRange(uint64_t start, uint64_t want, uint64_t asked, char* bytes) {
    char header[80];
    std::snprintf(header, sizeof header, "Range: bytes=%" PRIu64 "-%" PRIu64, start,
                  start + asked - 1);
    errno = 0;
    hFILE* fp = hopen(address.c_str(), "r:", "httphdr", header, nullptr);
    ++reads.requests;
    if (fp == nullptr) {
      const int cause = errno != 0 ? errno : EIO;
      // 416: no byte of the range is there.
      if (cause == EINVAL) {
        damaged("it ends before entry " + std::to_string(start / kEntry + 1) +
                ", where its chromosome record counts " + std::to_string(count));
      }
      // A transfer that breaks off (htslib says EPIPE when the body ends before its length)
      // is no failure to open, nor is anything once the server has answered.
      const bool broken = cause == EPIPE || cause == ECONNRESET;
      if ((!answered && !broken) || cause == ENOENT || cause == EACCES || cause == EPERM) {
        cannotOpen(cause);
      }
      cutShort(start, want, cause);
    }
    uint64_t got = 0;
    while (got <= asked) {
      const ssize_t n = hread(fp, bytes + got, asked + 1 - got);
      if (n < 0) {
        const int cause = errno != 0 ? errno : EIO;
        hclose_abruptly(fp);
        cutShort(start, want, cause);
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    if (hclose(fp) != 0 && got < want) cutShort(start, want, errno != 0 ? errno : EIO);
    return got;
  }

  // The same from the one stream, sought to `start` unless it stands there; exactly `asked`
  // bytes at the most.
  uint64_t transferSought(uint64_t start, uint64_t want, uint64_t asked, char* bytes) {
    errno = 0;
    if (stream == nullptr) {
      stream = hopen(address.c_str(), "r");
      ++reads.requests;
      if (stream == nullptr) cannotOpen(errno != 0 ? errno : EIO);
      streamAt = 0;
    }
    if (streamAt != static_cast<int64_t>(start)) {
      ++reads.requests;
      if (hseek(stream, static_cast<off_t>(start), SEEK_SET) < 0) {
        const int cause = errno != 0 ? errno : EIO;
        dropStream();
        // Past the end of what the server says the file holds.
        if (cause == EINVAL) {
          damaged("it ends before entry " + std::to_string(start / kEntry + 1) +
                  ", where its chromosome record counts " + std::to_string(count));
        }
        cannotRead(formatText("cannot go to byte %" PRIu64 ": %s", start, causeText(cause)));
      }
    }
    uint64_t got = 0;
    while (got < asked) {
      const ssize_t n = hread(stream, bytes + got, asked - got);
      if (n < 0) {
        const int cause = errno != 0 ? errno : EIO;
        dropStream();
        cutShort(start, want, cause);
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    streamAt = static_cast<int64_t>(start + got);
    if (got < want) dropStream();
    return got;
  }

  void dropStream() {
    if (stream != nullptr) hclose_abruptly(stream);
    stream = nullptr;
  }

  static bool same(const Record& a, const Record& b) {
    return a.position == b.position && a.voffset == b.voffset;
  }
  [[noreturn]] void misfit() const {
    const std::string record = known ? known->recordPath : address + ".chrom";
    throwFailure(Kind::kMismatch, 0,
                 tool + ": the chromosome record " + record +
                     " was written with another index "
                     "than " +
                     address + "; rebuild the index with posidx-make\n");
  }

  // Lets the blocks used longest ago go, but never those of [keep0, keep1).
  void evict(uint64_t keep0, uint64_t keep1) {
    while (blocks.size() > kCapacity) {
      uint64_t oldest = UINT64_MAX;
      uint64_t victim = 0;
      for (const auto& [b, held] : blocks) {
        if (b >= keep0 && b < keep1) continue;
        if (held.used < oldest) {
          oldest = held.used;
          victim = b;
        }
      }
      if (oldest == UINT64_MAX) return;
      blocks.erase(victim);
    }
  }

  // Narrows [*lo, *hi), where the first entry that is not `before` lies, with what is known.
  // Returns true when the answer is known (*lo == *hi).
  template <class Before>
  bool narrow(uint64_t* lo, uint64_t* hi, Before before) {
    if (*lo >= *hi) return true;
    auto first = std::lower_bound(anchors.begin(), anchors.end(), *lo,
                                  [](const auto& a, uint64_t v) { return a.first < v; });
    auto last = std::lower_bound(first, anchors.end(), *hi,
                                 [](const auto& a, uint64_t v) { return a.first < v; });
    // The anchors inside: those before the answer, then the others.
    const auto split =
        std::partition_point(first, last, [&](const auto& a) { return before(a.second); });
    if (split != first) *lo = std::prev(split)->first + 1;
    if (split != last) *hi = split->first;
    if (*lo >= *hi) return true;
    // No anchor is left inside: the stretch lies inside one block that may be held.
    const uint64_t b = *lo / kBlockEntries;
    if ((*hi - 1) / kBlockEntries != b) return false;
    const Block* held = block(b);
    if (held == nullptr) return false;
    const uint64_t base = b * kBlockEntries;
    const Record* begin = held->entries + (*lo - base);
    const Record* end = held->entries + (*hi - base);
    const auto at =
        std::partition_point(begin, end, [&](const Record& r) { return before(r.position); });
    *lo = *hi = base + static_cast<uint64_t>(at - held->entries);
    return true;
  }

  // The blocks to read next for a search of `p` in [lo, hi) that what is known cannot answer.
  // A request costs far more than the bytes it brings: a stretch of up to a megabyte is read
  // whole, and a guess is read with a wide margin, wider with each guess that missed
  // (`attempt`). `narrowly`: a block or two at the guess, for searches of many positions at
  // once, whose guesses give the next round its anchors.
  std::pair<uint64_t, uint64_t> window(uint64_t lo, uint64_t hi, int64_t p, bool narrowly,
                                       int attempt = 0) const {
    const uint64_t b0 = lo / kBlockEntries;
    const uint64_t b1 = (hi - 1) / kBlockEntries + 1;
    if (b1 - b0 <= (narrowly ? 2 : kSmall)) return {b0, b1};
    // The positions around the stretch, as read, or else as the chromosome record says for the
    // ends of the index: they only guide the guess, the answer comes from what is read.
    std::optional<int64_t> high = hi < count ? positionAt(hi) : std::nullopt;
    double highAt = static_cast<double>(hi);
    if (!high && hi == count && known) {
      high = known->last.position;
      highAt = static_cast<double>(count - 1);
    }
    if (!high) {
      // The far end first: the positions between the ends tell where to look.
      const uint64_t end = std::min(hi, count - 1) / kBlockEntries + 1;
      return {(hi - 1) / kBlockEntries, end};
    }
    std::optional<int64_t> low = lo > 0 ? positionAt(lo - 1) : std::nullopt;
    double lowAt = static_cast<double>(lo) - 1;
    if (!low && lo == 1 && known) low = known->first.position;
    // Without the position before the stretch, positions are taken to start near 0 there, as
    // those of a chromosome do.
    const double from = low ? static_cast<double>(*low) : std::min(0.0, static_cast<double>(p));
    if (!low) lowAt = static_cast<double>(lo);
    const double to = static_cast<double>(*high);
    double fraction = to > from ? (static_cast<double>(p) - from) / (to - from) : 0.5;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const double guess = lowAt + fraction * (highAt - lowAt);
    // How far off the guess may be: positions are never spread quite evenly.
    const double n = static_cast<double>(hi - lo);
    const double block = static_cast<double>(kBlockEntries);
    const int grown = std::min(attempt, 6);
    const double spread =
        narrowly ? block / 2
                 : std::max(block, n / (low ? 64 : 32)) * static_cast<double>(1 << (2 * grown));
    const uint64_t most = std::min(kMaxWindow, kFirstWindow << grown);
    const double w0 = std::max(static_cast<double>(lo), guess - spread);
    const double w1 = std::min(static_cast<double>(hi - 1), guess + spread);
    uint64_t first = static_cast<uint64_t>(w0) / kBlockEntries;
    uint64_t last = static_cast<uint64_t>(w1) / kBlockEntries + 1;
    if (last - first > most) {
      const uint64_t mid = static_cast<uint64_t>(std::max(guess, 0.0)) / kBlockEntries;
      first = std::max(b0, mid >= most / 2 ? mid - most / 2 : 0);
      last = std::min(b1, first + most);
    }
    first = std::max(first, b0);
    return {first, std::min(std::max(last, first + 1), b1)};
  }

  template <class Before>
  uint64_t search(uint64_t from, uint64_t to, int64_t p, Before before) {
    uint64_t lo = std::min(from, count);
    uint64_t hi = std::min(to, count);
    for (int attempt = 0; !narrow(&lo, &hi, before); ++attempt) {
      if (readDense(lo / kBlockEntries)) continue;
      const auto [b0, b1] = window(lo, hi, p, false, attempt);
      read(b0, b1);
    }
    // An answer at the end of the index rests on the index ending where its record says: the
    // last block, asked for with a little more, shows that it does.
    if (lo == count && count > 0 && !tailRead) read(blockCount() - 1, blockCount());
    return lo;
  }
};

// ---- IndexEntries

IndexEntries::IndexEntries() = default;

IndexEntries::~IndexEntries() {
  unmapAll();
  if (fd_ >= 0) ::close(fd_);
}

void IndexEntries::unmapAll() {
  for (Window& w : windows_) {
    if (w.mapping != nullptr) munmap(w.mapping, w.length);
    w = Window{};
  }
  base_ = length_ = 0;
  data_ = nullptr;
}

IndexEntries::Opened IndexEntries::openLocal(const char* path, const char* tool,
                                             std::string* said) {
  path_ = path;
  tool_ = tool;
  // Not blocking on open: a FIFO has no writer to wait for, and is no file to map.
  fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int cause = errno;
    *said += "Cannot open file";
    errno = cause;
    return Opened::kFailed;
  }
  struct stat st;
  int cause = 0;
  if (fstat(fd_, &st) != 0) {
    cause = errno;
    *said += "Cannot fstat() file";
  } else if (S_ISDIR(st.st_mode)) {
    cause = EISDIR;
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    // A pipe, a socket or a character device has no length to map, nor is it empty.
    cause = ENODEV;
  } else if (st.st_size == 0) {
    // No mapping of no bytes can be made: an empty index holds no entries.
    *said += "mmap() failed!";
    errno = 0;
    return Opened::kEmpty;
  } else {
    fileSize_ = static_cast<uint64_t>(st.st_size);
    count_ = fileSize_ / kEntry;
    // The first window, mapped now: a file that cannot be mapped at all says so at once.
    if (count_ == 0) return Opened::kOk;
    try {
      lastPage_ = 0;  // as if the walk came that way: the window is mapped, not read
      fetchLocal(0);
      return Opened::kOk;
    } catch (const EntriesFailure& f) {
      cause = f.error;
    }
  }
  *said += "mmap() failed!";
  errno = cause;
  return Opened::kFailed;
}

void IndexEntries::openRemote(const std::string& address, const char* tool) {
  remote_ = std::make_unique<Remote>();
  remote_->address = address;
  remote_->tool = tool;
  remote_->ranged = takesRangeHeader(address);
}

void IndexEntries::setRemoteCount(uint64_t count, const Known* known) {
  remote_->count = count_ = count;
  if (known != nullptr && count > 0) remote_->known = *known;
}

void IndexEntries::measureRemote() {
  Remote& r = *remote_;
  errno = 0;
  hFILE* fp = hopen(r.address.c_str(), "r");
  ++r.reads.requests;
  if (fp == nullptr) r.cannotOpen(errno != 0 ? errno : EIO);
  errno = 0;
  const off_t size = hseek(fp, 0, SEEK_END);
  ++r.reads.requests;
  const int cause = errno != 0 ? errno : EIO;
  hclose_abruptly(fp);
  if (size < 0) {
    r.cannotRead(std::string("the server does not tell its size (") + causeText(cause) +
                 "), which an index without its chromosome record needs");
  }
  if (size % static_cast<off_t>(kEntry) != 0) {
    r.damaged("its size, " + std::to_string(size) + " bytes, is not a multiple of 16: cut short?");
  }
  setRemoteCount(static_cast<uint64_t>(size) / kEntry, nullptr);
}

const RemoteReads& IndexEntries::reads() const {
  static const RemoteReads none;
  return remote_ ? remote_->reads : none;
}

Record IndexEntries::fetch(uint64_t i) const {
  if (!remote_) return fetchLocal(i);
  Remote& r = *remote_;
  if (i >= r.count) {
    // No caller asks for more entries than there are: a fault of ours, said rather than read.
    throwFailure(Kind::kFailed, 0,
                 r.tool + ": entry " + std::to_string(i + 1) + " of " + r.address +
                     " was asked for, of " + std::to_string(r.count) + "\n");
  }
  const uint64_t b = i / kBlockEntries;
  const Remote::Block* held = r.block(b);
  if (held == nullptr) {
    if (const Record* k = r.keptAt(i)) return *k;
  }
  if (held == nullptr && r.readDense(b)) held = r.block(b);
  if (held == nullptr) {
    // Entries taken in order read ever more blocks ahead, up to a limit.
    r.ahead = b == r.aheadFrom ? std::min(r.ahead * 2, Remote::kMaxAhead) : 1;
    uint64_t end = b + r.ahead;
    for (uint64_t k = b + 1; k < end; ++k) {
      if (r.blocks.count(k) != 0) {
        end = k;
        break;
      }
    }
    r.read(b, end);
    r.aheadFrom = std::min(end, r.blockCount());
    held = r.block(b);
  }
  base_ = b * kBlockEntries;
  length_ = held->count;
  data_ = held->entries;
  return data_[i - base_];
}

Record IndexEntries::readPage(uint64_t i) const {
  if (!pages_) pages_ = std::make_unique<Page[]>(kPages);
  const uint64_t first = i / kPageEntries * kPageEntries;
  Page* slot = &pages_[0];
  for (int k = 0; k < kPages; ++k) {
    Page& p = pages_[k];
    if (p.first == first) {
      slot = &p;
      break;
    }
    if (p.used < slot->used) slot = &p;
  }
  if (slot->first != first) {
    const uint64_t count = std::min(count_ - first, kPageEntries);
    const size_t length = static_cast<size_t>(count * kEntry);
    size_t got = 0;
    while (got < length) {
      const ssize_t n = pread(fd_, reinterpret_cast<char*>(slot->entries) + got, length - got,
                              static_cast<off_t>(first * kEntry + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int cause = n < 0 ? errno : EIO;
        slot->first = UINT64_MAX;
        throwFailure(Kind::kDamaged, cause,
                     tool_ + ": cannot read the index " + path_ + ": " +
                         (n < 0 ? causeText(cause) : "it is shorter than it was") + "\n");
      }
      got += static_cast<size_t>(n);
    }
    slot->first = first;
    slot->count = count;
  }
  slot->used = ++clock_;
  base_ = first;
  length_ = slot->count;
  data_ = slot->entries;
  return data_[i - base_];
}

Record IndexEntries::fetchLocal(uint64_t i) const {
  const uint64_t first = i / kWindowEntries * kWindowEntries;
  Window* slot = nullptr;
  for (Window& w : windows_) {
    if (w.mapping != nullptr && w.first == first) slot = &w;
  }
  // A probe far from the last one reads its page; entries taken in order (the page after the
  // last one) map their window, through which the walk goes on.
  const uint64_t page = i / kPageEntries;
  const bool onward = lastPage_ != UINT64_MAX && (page == lastPage_ + 1 || page == lastPage_);
  lastPage_ = page;
  if (slot == nullptr && !onward && fd_ >= 0 && count_ > 0) return readPage(i);
  if (slot == nullptr) {
    slot = &windows_[0];
    for (Window& w : windows_) {
      if (w.mapping == nullptr) {
        slot = &w;
        break;
      }
      if (w.used < slot->used) slot = &w;
    }
    if (slot->mapping != nullptr) {
      if (data_ == static_cast<const Record*>(slot->mapping)) base_ = length_ = 0;
      munmap(slot->mapping, slot->length);
      *slot = Window{};
    }
    const uint64_t offset = first * kEntry;
    const size_t length =
        static_cast<size_t>(std::min(fileSize_ - offset, kWindowEntries * kEntry));
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) {
      const int cause = errno;
      throwFailure(Kind::kFailed, cause,
                   tool_ + ": cannot map " + std::to_string(length >> 10) + " KB of the index " +
                       path_ + ": " + causeText(cause) + limitNoteIfOutOfMemory(cause, length) +
                       "\n");
    }
    slot->mapping = mapping;
    slot->length = length;
    slot->first = first;
    slot->count = std::min<uint64_t>(count_ - first, kWindowEntries);
  }
  slot->used = ++clock_;
  base_ = slot->first;
  length_ = slot->count;
  data_ = static_cast<const Record*>(slot->mapping);
  return data_[i - base_];
}

template <class Before>
uint64_t IndexEntries::firstNotBefore(uint64_t from, uint64_t to, int64_t position,
                                      Before before) const {
  if (remote_) return remote_->search(from, to, position, before);
  uint64_t count = to - from;
  while (count > 0) {
    const uint64_t half = count / 2;
    if (before((*this)[from + half].position)) {
      from += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return from;
}

uint64_t IndexEntries::lowerBound(uint64_t from, uint64_t to, int64_t position) const {
  return firstNotBefore(from, to, position, [position](int64_t p) { return p < position; });
}

uint64_t IndexEntries::upperBound(uint64_t from, uint64_t to, int64_t position) const {
  return firstNotBefore(from, to, position, [position](int64_t p) { return p <= position; });
}

size_t IndexEntries::prepare(uint64_t from, uint64_t to,
                             const std::vector<int64_t>& positions) const {
  if (!remote_ || from >= to) return positions.size();
  Remote& r = *remote_;
  // Searches in a dense stretch read it as they go, in large requests.
  if (r.denseEnd(from / kBlockEntries) >= (to - 1) / kBlockEntries + 1) return positions.size();
  struct Target {
    uint64_t lo;
    uint64_t hi;
  };
  std::vector<Target> targets(positions.size(), Target{from, to});
  size_t handled = positions.size();
  // Rounds: each reads, for every search that what is known cannot answer yet, a block or two
  // where its guess falls, all in few requests; what they bring is known to the next round.
  uint64_t budget = Remote::kPrepared;
  // Searches a few blocks apart guess narrowly, one another's guesses anchoring the next round;
  // fewer, far apart, each read the margin a single search would, wider in each round.
  const uint64_t stretch = (to - 1) / kBlockEntries - from / kBlockEntries + 1;
  const bool narrowly = positions.size() * 8 >= stretch;
  for (int round = 0;; ++round) {
    std::vector<std::pair<uint64_t, uint64_t>> wanted;
    // The blocks of the windows so far, each counted once: the positions ascend, and so, but
    // for the far ends of stretches, do their windows.
    uint64_t blocks = 0;
    uint64_t covered = 0;
    for (size_t t = 0; t < handled; ++t) {
      Target& g = targets[t];
      const int64_t p = positions[t];
      if (r.narrow(&g.lo, &g.hi, [p](int64_t q) { return q < p; })) continue;
      const auto w = r.window(g.lo, g.hi, p, narrowly, round);
      const uint64_t added =
          w.second > std::max(w.first, covered) ? w.second - std::max(w.first, covered) : 0;
      if (blocks + added > budget) {
        // The rest wait: their blocks would push out those read for the first ones.
        handled = t;
        break;
      }
      wanted.push_back(w);
      blocks += added;
      covered = std::max(covered, w.second);
    }
    std::sort(wanted.begin(), wanted.end());
    // Nearby blocks in one request; blocks already held are not asked for again.
    std::vector<std::pair<uint64_t, uint64_t>> requests;
    for (auto [b0, b1] : wanted) {
      while (b0 < b1 && r.blocks.count(b0) != 0) ++b0;
      while (b1 > b0 && r.blocks.count(b1 - 1) != 0) --b1;
      if (b0 >= b1) continue;
      if (!requests.empty() && b0 <= requests.back().second + Remote::kMergeGap) {
        requests.back().second = std::max(requests.back().second, b1);
      } else {
        requests.emplace_back(b0, b1);
      }
    }
    if (requests.empty()) return handled;
    for (const auto& [b0, b1] : requests) {
      r.read(b0, b1);
      budget -= std::min(budget, b1 - b0);
    }
  }
}

void IndexEntries::expectDense(const std::vector<std::pair<uint64_t, uint64_t>>& stretches) {
  if (!remote_) return;
  std::vector<std::pair<uint64_t, uint64_t>>& dense = remote_->dense;
  dense.clear();
  for (const auto& [first, end] : stretches) {
    if (first >= end) continue;
    const uint64_t b0 = first / kBlockEntries;
    const uint64_t b1 = (end - 1) / kBlockEntries + 1;
    // Stretches next to one another, or nearly, are read as one.
    if (!dense.empty() && b0 <= dense.back().second + Remote::kMergeGap) {
      dense.back().second = std::max(dense.back().second, b1);
    } else {
      dense.emplace_back(b0, b1);
    }
  }
}

bool IndexEntries::keep(uint64_t from, uint64_t to) const {
  if (!remote_ || !remote_->keeping) return false;
  Remote& r = *remote_;
  if (!r.kept.empty() && from <= r.kept.back().first) from = r.kept.back().first + 1;
  if (r.kept.size() + (to > from ? to - from : 0) > Remote::kMostKept) {
    r.keeping = false;
    std::vector<std::pair<uint64_t, Record>>().swap(r.kept);
    return false;
  }
  for (uint64_t at = from; at < to; ++at) r.kept.emplace_back(at, (*this)[at]);
  return true;
}
