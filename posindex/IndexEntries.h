// IndexEntries: the entries of a position index, read a window at a time, never the whole file.
//
// A local index is mapped in windows of 1 MiB, a few at a time: a lookup touches only the pages
// its search probes, a pass through the index lets each window go when it moves on, and neither
// the address space nor the memory of a process grows with the index. An index at an address
// htslib opens (http, https, s3, gs, ftp, ...) is read in blocks of 4,096 entries (64 KiB), each
// request asking for exactly the blocks it needs: a search guesses where its position lies from
// the positions it already knows (the ends of the index, of its chromosome, of every block read
// before) and narrows down, and many searches at once ask for their blocks together, nearby
// ones merged into one request.
//
// Entries are handed out by value. A read that fails (a window that cannot be mapped, a request
// that fails, an index shorter than its chromosome record says) throws EntriesFailure, with the
// whole message, to where the lookup or the check ends.
#ifndef BGZFTOOLS_POSINDEX_INDEXENTRIES_H_
#define BGZFTOOLS_POSINDEX_INDEXENTRIES_H_

#include <htslib/hfile.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Record.h"
#include "Status.h"

struct EntriesFailure {
  bgzftools::ErrorKind kind;
  int error;            // errno, for kCannotOpen
  std::string message;  // the whole text, line end included
};

// How many requests an index at an address took, and how many bytes they brought.
struct RemoteReads {
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

class IndexEntries {
 public:
  static constexpr uint64_t kBlockEntries = 4096;  // a remote block: 64 KiB
  // A remote index's first and last entries, when its chromosome record gives them: the
  // search starts with them, and a block that holds one of them must agree.
  struct Known {
    Record first;
    Record last;
    std::string recordPath;
  };

  IndexEntries();
  IndexEntries(const IndexEntries&) = delete;
  IndexEntries& operator=(const IndexEntries&) = delete;
  ~IndexEntries();

  enum class Opened { kOk, kEmpty, kFailed };
  // A local index. kFailed: *said holds the mapping's words ("Cannot open file", "mmap()
  // failed!", with no line end) and errno the cause (EISDIR for a directory). kEmpty: a file of
  // no bytes, which holds no entries (*said is "mmap() failed!": no mapping of it can be made).
  // `tool` begins the messages of later reads ("posidx-seek").
  Opened openLocal(const char* path, const char* tool, std::string* said);
  // An index at an address. Nothing is asked of the server yet.
  void openRemote(const std::string& address, const char* tool);
  // Its number of entries, as its chromosome record says (with the first and the last entry,
  // which the blocks that hold them must have) ...
  void setRemoteCount(uint64_t count, const Known* known);
  // ... or as the size of the object says, which must then be a whole number of entries: two
  // requests. Throws EntriesFailure.
  void measureRemote();

  uint64_t size() const { return count_; }
  bool isRemote() const { return remote_ != nullptr; }

  // Entry i (i < size()).
  Record operator[](uint64_t i) const {
    const uint64_t k = i - base_;
    if (k < length_) return data_[k];
    return fetch(i);
  }

  // The first entry in [from, to) whose position is not less (lowerBound) or greater
  // (upperBound) than `position`; the positions must ascend there. A local index is searched
  // by halves, as std::lower_bound does; a remote one from what is known, reading as little as
  // it can.
  uint64_t lowerBound(uint64_t from, uint64_t to, int64_t position) const;
  uint64_t upperBound(uint64_t from, uint64_t to, int64_t position) const;

  // Says that searches for these positions (ascending) in [from, to) come next, and reads, for
  // a remote index, the blocks they need, together (up to the memory the blocks may take: the
  // searches after that read their own). Returns how many of the positions it read for, all of
  // them for a local index.
  size_t prepare(uint64_t from, uint64_t to, const std::vector<int64_t>& positions) const;

  // Says that searches will read nearly every entry of these stretches of entries (in entry
  // order, not overlapping): a remote index reads them in large requests as they are first
  // needed, several stretches that lie together in one.
  void expectDense(const std::vector<std::pair<uint64_t, uint64_t>>& stretches);

  // Keeps entries [from, to) of a remote index apart from the blocks, for a second pass over
  // them that reads nothing again. False once what is kept would take too much memory (what was
  // kept then goes); always false for a local index, which reads nothing twice.
  bool keep(uint64_t from, uint64_t to) const;

  const RemoteReads& reads() const;

 private:
  struct Remote;
  struct Window {
    uint64_t first = 0;  // its first entry
    uint64_t count = 0;
    void* mapping = nullptr;
    size_t length = 0;
    uint64_t used = 0;  // when it was last given out, for letting the oldest go
  };
  static constexpr uint64_t kWindowEntries = 65536;  // 1 MiB
  static constexpr int kWindows = 4;
  static constexpr uint64_t kPageEntries = 256;  // 4 KiB, read for a probe far from the last
  static constexpr int kPages = 16;

  // The first entry in [from, to) whose position is not before(position): lowerBound and
  // upperBound, local or remote.
  template <class Before>
  uint64_t firstNotBefore(uint64_t from, uint64_t to, int64_t position, Before before) const;
  Record fetch(uint64_t i) const;
  Record fetchLocal(uint64_t i) const;
  Record readPage(uint64_t i) const;
  void unmapAll();

  uint64_t count_ = 0;
  // The stretch of entries that operator[] gives without a call.
  mutable uint64_t base_ = 0;
  mutable uint64_t length_ = 0;
  mutable const Record* data_ = nullptr;

  // Local: the descriptor, the file's length and the windows mapped.
  int fd_ = -1;
  std::string path_;
  std::string tool_;
  uint64_t fileSize_ = 0;
  mutable Window windows_[kWindows];
  mutable uint64_t clock_ = 0;
  // Pages read for the probes of a search, which jump: a read costs less than a mapping.
  struct Page {
    uint64_t first = UINT64_MAX;
    uint64_t count = 0;
    uint64_t used = 0;
    Record entries[kPageEntries];
  };
  mutable std::unique_ptr<Page[]> pages_;
  mutable uint64_t lastPage_ = UINT64_MAX;  // the page of the entry asked for last

  std::unique_ptr<Remote> remote_;
};

// For a failure that a limit of the address space (ulimit -v) may have caused: " (...)" with the
// limit, and what the process would need with `wanted` bytes more (or what it has in use, when
// what it wanted is not known). Empty when the address space has no limit.
std::string addressSpaceLimitNote(uint64_t wanted = 0);
// The same for a failure whose cause is `error`: the note where that is ENOMEM (memory a limit
// may have withheld), nothing for any other cause.
std::string limitNoteIfOutOfMemory(int error, uint64_t wanted = 0);

#endif  // BGZFTOOLS_POSINDEX_INDEXENTRIES_H_
