// IndexInOrder: the entries of a position index as posidx-make --check compares them, one after
// the other. A local index is mapped a window at a time (IndexEntries), each let go as the
// comparison moves on, so that neither memory nor address space grows with the index (an empty
// one, which cannot be mapped, holds none). An index at an address htslib opens is read once
// from its start, a buffer at a time, as the comparison goes.
#ifndef BGZFTOOLS_POSINDEX_INDEXINORDER_H_
#define BGZFTOOLS_POSINDEX_INDEXINORDER_H_

#include <htslib/hfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "IndexEntries.h"
#include "Messages.h"
#include "Record.h"

class IndexInOrder {
 public:
  // `inOrder`: read from the start through htslib even where the index could be mapped.
  bool open(const char* path, Messages& messages, bool inOrder) {
    path_ = path;
    if (inOrder) {
      buffer_.resize(bufferEntries_);
      errno = 0;
      remote_ = hopen(path, "r");
      if (remote_ == nullptr) {
        const int cause = errno != 0 ? errno : EIO;
        messages.failOpen(cause, "posidx-make: cannot open %s: %s\n", path, std::strerror(cause));
        return false;
      }
      return true;
    }
    struct stat st;
    const int statResult = stat(path, &st);
    if (statResult != 0 || S_ISDIR(st.st_mode)) {
      const int cause = statResult != 0 ? errno : EISDIR;
      messages.failOpen(cause, "posidx-make: cannot open %s: %s\n", path, std::strerror(cause));
      return false;
    }
    if (st.st_size > 0) {
      std::string said;
      if (entries_.openLocal(path, "posidx-make", &said) != IndexEntries::Opened::kOk) {
        const int cause = errno;
        const std::string limit = limitNoteIfOutOfMemory(cause, 1 << 20);
        messages.failOpen(cause, "%s\nposidx-make: cannot open %s: %s%s\n", said.c_str(), path,
                          std::strerror(cause), limit.c_str());
        return false;
      }
      local_ = true;
      count_ = entries_.size();
      partial_ = static_cast<uint64_t>(st.st_size) % sizeof(Record);
    }
    return true;
  }
  // `bufferEntries`: how many entries a read of an index in order asks for at a time.
  explicit IndexInOrder(size_t bufferEntries = size_t{1} << 16) : bufferEntries_(bufferEntries) {}
  IndexInOrder(const IndexInOrder&) = delete;
  IndexInOrder& operator=(const IndexInOrder&) = delete;
  ~IndexInOrder() {
    // Only read from: a failure to close loses nothing.
    if (remote_ != nullptr && hclose(remote_) != 0) remote_ = nullptr;
  }

  // Entry `at`, or none past the last one (or when reading failed: failed()). A remote index is
  // asked in order: `at` is at most one past the entries asked before, or the first entry. A
  // local window that cannot be mapped throws EntriesFailure.
  std::optional<Record> at(uint64_t at) {
    if (remote_ == nullptr) {
      if (!local_ || at >= count_) return std::nullopt;
      return entries_[at];
    }
    if (at == 0 && haveFirst_) return first_;
    while (at >= bufferStart_ + bufferCount_) {
      if (!fill()) return std::nullopt;
    }
    if (at < bufferStart_) {
      if (at + 1 == bufferStart_) return previous_;
      return std::nullopt;
    }
    return buffer_[at - bufferStart_];
  }
  std::optional<Record> first() { return at(0); }

  // Bytes after the last whole entry: a remote index knows them once read to its end.
  uint64_t partialBytes() {
    if (remote_ != nullptr) {
      while (!ended_ && fill()) {
      }
    }
    return partial_;
  }
  bool failed() const { return !why_.empty(); }
  void sayFailure(Messages& messages) const {
    messages.fail(bgzftools::ErrorKind::kDamaged, "posidx-make: cannot read %s: %s\n", path_,
                  why_.c_str());
  }

 private:
  // Reads the next buffer of entries. False at the end or on a failure.
  bool fill() {
    if (ended_ || failed()) return false;
    if (bufferCount_ > 0) previous_ = buffer_[bufferCount_ - 1];
    bufferStart_ += bufferCount_;
    bufferCount_ = 0;
    // The bytes of a partial entry left from the read before come first.
    size_t have = pending_;
    char* bytes = reinterpret_cast<char*>(buffer_.data());
    std::memcpy(bytes, pendingBytes_, have);
    const size_t want = buffer_.size() * sizeof(Record);
    while (have < want) {
      const ssize_t n = hread(remote_, bytes + have, want - have);
      if (n < 0) {
        why_ = std::strerror(errno != 0 ? errno : EIO);
        return false;
      }
      if (n == 0) {
        ended_ = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    bufferCount_ = have / sizeof(Record);
    pending_ = have % sizeof(Record);
    std::memcpy(pendingBytes_, bytes + bufferCount_ * sizeof(Record), pending_);
    if (ended_) partial_ = pending_;
    if (bufferStart_ == 0 && bufferCount_ > 0) {
      first_ = buffer_[0];
      haveFirst_ = true;
    }
    return bufferCount_ > 0;
  }

  const char* path_ = nullptr;
  IndexEntries entries_;
  bool local_ = false;
  uint64_t count_ = 0;
  uint64_t partial_ = 0;
  hFILE* remote_ = nullptr;
  size_t bufferEntries_;
  std::vector<Record> buffer_;
  uint64_t bufferStart_ = 0;
  uint64_t bufferCount_ = 0;
  Record previous_{};
  Record first_{};
  bool haveFirst_ = false;
  char pendingBytes_[sizeof(Record)] = {};
  size_t pending_ = 0;
  bool ended_ = false;
  std::string why_;
};

#endif  // BGZFTOOLS_POSINDEX_INDEXINORDER_H_
