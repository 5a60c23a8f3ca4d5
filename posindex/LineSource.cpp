// LineSource: reading and checking the lines that index entries point at.
#include "LineSource.h"

#include <htslib/hfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The most a remote chromosome record may take before the entries it counts are known: far more
// than the runs of any genome need.
constexpr uint64_t kRemoteRecordLimit = 64 << 20;

// A line as bgzf_getline gives it: one '\r' before its end dropped.
std::string_view withoutReturn(const char* begin, size_t length) {
  // Exactly one '\r' goes: "a\r\r" gives "a\r", and "\r" alone gives an empty view, which both
  // readers below refuse as an empty line.
  if (length > 0 && begin[length - 1] == '\r') --length;
  return std::string_view(begin, length);
}

}  // namespace

// Opens either kind of index. An empty local index is a success with a note, not a failure. The
// chromosome record of a local index is left to loadRecord, while a remote one is read here,
// through openRemote.
bool MappedIndex::open(const char* indexPath, Messages* messages) {
  path = indexPath;
  if (hisremote(indexPath)) return openRemote(messages);
  std::string said;
  switch (entries.openLocal(indexPath, "posidx-seek", &said)) {
    case IndexEntries::Opened::kOk:
      count = entries.size();
      return true;
    case IndexEntries::Opened::kEmpty:
      messages->note("%s (the index %s is empty)\n", said.c_str(), indexPath);
      return true;
    case IndexEntries::Opened::kFailed:
      break;
  }
  // openLocal leaves its cause in errno, so it is saved before any other call can change it. The 1
  // << 20 bytes are one mapping window, 65,536 entries of 16 bytes.
  const int cause = errno;
  const std::string limit = limitNoteIfOutOfMemory(cause, 1 << 20);
  messages->failOpen(cause, "%s\nposidx-seek: cannot open %s: %s%s\n", said.c_str(), indexPath,
                     causeOf(cause), limit.c_str());
  return false;
}

// A record that is absent, unreadable or damaged does not fail the opening: the reason is kept in
// recordWhy_ for loadRecord to hand out, and the number of entries comes from the object's size
// instead. Only a failure of that measuring returns false.
bool MappedIndex::openRemote(Messages* messages) {
  // The record comes first: it says how many entries there are, so that no request is needed
  // to learn the size of the index.
  entries.openRemote(path, "posidx-seek");
  recordPath = ChromRecord::pathFor(path);
  std::string text;
  std::string cause;
  if (readRecordFile(recordPath, kRemoteRecordLimit, &text, &cause)) {
    std::string error;
    if (record.parse(text, &error)) {
      recordRead_ = true;
      const IndexEntries::Known known{record.firstEntry(), record.lastEntry(), recordPath};
      entries.setRemoteCount(record.entries(), &known);
      count = entries.size();
      return true;
    }
    recordWhy_ = "its chromosome record " + recordPath + " is damaged (" + error + ")";
  } else {
    // errno is still the one readRecordFile left; it is tested before the strings below are built,
    // which could change it.
    missing = errno == ENOENT;
    recordWhy_ = missing ? "it has no chromosome record (an index made by an older posidx-make)"
                         : "its chromosome record " + recordPath + " cannot be read (" + cause + ")";
  }
  try {
    entries.measureRemote();
  } catch (const EntriesFailure& f) {
    // Only kCannotOpen carries an errno to pass on. The message goes through "%s" because it is
    // finished text, and a '%' in an address must not be read as a format.
    if (f.kind == Messages::Kind::kCannotOpen) {
      messages->failOpen(f.error, "%s", f.message.c_str());
    } else {
      messages->fail(f.kind, "%s", f.message.c_str());
    }
    return false;
  }
  count = entries.size();
  return true;
}

// Sets hasRecord only for a record that can be relied on to name chromosomes; otherwise it returns
// false with the reason in *why, which stays untouched on success.
bool MappedIndex::loadRecord(std::string* why) {
  if (entries.isRemote()) {
    // Read when the index was opened; whether it fits the entries shows in the blocks that
    // hold its first and last entry, when they are read.
    if (!recordRead_) *why = recordWhy_;
    hasRecord = recordRead_;
    return hasRecord;
  }
  recordPath = ChromRecord::pathFor(path);
  std::string text;
  std::string cause;
  // The number of entries is known by now, so the size limit follows from it, not from the fixed
  // 64 MiB that openRemote has to use.
  if (!readRecordFile(recordPath, recordSizeLimit(count), &text, &cause)) {
    missing = errno == ENOENT;
    *why = missing ? "it has no chromosome record (an index made by an older posidx-make)"
                   : "its chromosome record " + recordPath + " cannot be read (" + cause + ")";
    return false;
  }
  std::string error;
  if (!record.parse(text, &error)) {
    *why = "its chromosome record " + recordPath + " is damaged (" + error + ")";
    return false;
  }
  // An empty index has no first or last entry to compare, and count - 1 would wrap around to the
  // largest uint64_t, so it is checked by its count alone.
  if (!(count == 0 ? record.fits(nullptr, 0)
                   : record.fits(entries[0], entries[count - 1], count))) {
    *why = "its chromosome record " + recordPath + " was written with another index";
    return false;
  }
  // Set last, after the fit is proven: readLine and FastLines::read refuse lines whose chromosome
  // differs from the record's as soon as this is true.
  hasRecord = true;
  return true;
}

// The kind is kMismatch, not kDamaged: the index may be whole and simply describe another file.
void Reporter::notThisFile(const std::string& why) const {
  messages->fail(Messages::Kind::kMismatch,
               "posidx-seek: the index %s does not belong to %s (%s); rebuild it with "
               "posidx-make\n",
               indexPath, vcfPath, why.c_str());
}

void Reporter::damagedIndex(const std::string& why) const {
  messages->fail(Messages::Kind::kDamaged, "posidx-seek: the index %s is damaged (%s); rebuild it with posidx-make\n",
               indexPath, why.c_str());
}

void Reporter::damagedRecord(const std::string& recordPath, const std::string& why) const {
  messages->fail(Messages::Kind::kMismatch,
               "posidx-seek: the chromosome record %s does not fit %s (%s); rebuild the index "
               "with posidx-make\n",
               recordPath.c_str(), vcfPath, why.c_str());
}

void Reporter::damagedBlock(int64_t address) const {
  messages->fail(Messages::Kind::kDamaged, "posidx-seek: cannot read %s: damaged block at compressed offset %lld\n",
               vcfPath, static_cast<long long>(address));
}

void Reporter::cutShort(int64_t address, const std::string& where) const {
  messages->fail(Messages::Kind::kDamaged,
               "posidx-seek: cannot read %s: the file is cut short at compressed offset %lld, %s\n",
               vcfPath, static_cast<long long>(address), where.c_str());
}

// An errno of 0 would make strerror speak of success in the middle of an error message.
const char* causeOf(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

std::string entryName(const Record& entry) {
  return "the entry of position " + std::to_string(entry.position);
}

// Remembers the run found last in *last, so that neighbouring entries cost no new search. A run
// with first 100 and count 50 serves entries 100 to 149; entry 150 is looked up again. The result
// may be null, which callers must test.
const ChromRun* runOf(const MappedIndex& index, uint64_t at, const ChromRun** last) {
  const ChromRun* run = *last;
  if (run == nullptr || at < run->first || at >= run->first + run->count) {
    run = *last = index.record.runAt(at);
  }
  return run;
}

// ---- LineReader

bool LineReader::readBlock() {
  // Where the stream stands before the read can differ from the address of the block that comes
  // out, because htslib skips empty blocks: with an empty block of 28 bytes at 1000, `from` is
  // 1000 and the block's address 1028.
  const int64_t from = htell(fp_->fp);
  const Loaded before = cur_;
  // Both are cleared before the read, so that a failure or the end of the data never leaves a
  // description of a block the handle no longer holds.
  cur_ = Loaded{};
  prev_ = Loaded{};
  headerError_ = false;
  // A block whose header htslib takes for plain gzip switches the handle to gzip: no BGZF block
  // is there.
  if (bgzf_read_block(fp_) != 0 || fp_->is_gzip) {
    headerError_ = fp_->is_gzip || (fp_->errcode & BGZF_ERR_HEADER) != 0;
    failedAt_ = from;
    return false;
  }
  // The end of the data is not a failure: callers must test block_length after a true result, and
  // cur_ stays cleared.
  if (fp_->block_length == 0) return true;  // the end of the data
  const char* data = static_cast<const char*>(fp_->uncompressed_block);
  cur_ = {from, fp_->block_address, htell(fp_->fp), data[fp_->block_length - 1] == '\n'};
  // The earlier block is kept only if this read began exactly where that one ended. After a jump
  // the two are not neighbours, and startsLine would judge by the wrong block's last byte.
  if (before.address >= 0 && before.next == from) prev_ = before;
  return true;
}

// Makes the block at `address` the current one, or sets failure_ to say why not. Either address of
// the loaded block matches, its own or the place its read began, since an entry may point at an
// empty block that htslib skipped on the way.
bool LineReader::load(int64_t address) {
  failure_ = Failure::kNone;
  if (cur_.address >= 0 && fp_->block_length > 0 &&
      (address == cur_.address || address == cur_.from)) {
    return true;
  }
  // No seek is needed when the stream already stands there, as after reading the block before. The
  // shift makes a virtual offset with 0 as its place within the block.
  if (address != htell(fp_->fp) && bgzf_seek(fp_, address << 16, SEEK_SET) != 0) {
    cur_ = prev_ = Loaded{};
    failure_ = Failure::kRefused;
    return false;
  }
  if (!readBlock()) {
    failure_ = Failure::kUnreadable;
    return false;
  }
  if (fp_->block_length == 0) {
    failure_ = Failure::kPastEnd;
    return false;
  }
  return true;
}

// Only a definite 0 from bgzf_check_EOF, no end marker, counts as cut short; a stream that cannot
// be checked gives false and a size of -1. The answer is asked for once and kept, with -2 standing
// for not asked yet.
bool LineReader::cutShort(int64_t* size) {
  if (eofMarker_ == -2) eofMarker_ = bgzf_check_EOF(fp_);
  *size = eofMarker_ == 0 ? static_cast<int64_t>(hseek(fp_->fp, 0, SEEK_END)) : -1;
  cur_ = prev_ = Loaded{};  // the handle has moved
  return eofMarker_ == 0;
}

// Tells whether the block at `address` reaches beyond the file's end. Whatever cannot be decided
// (a failed seek or read, bytes that are no gzip header) gives false, so that the caller reports
// damage and not a cut.
bool LineReader::runsPast(int64_t address, int64_t size) {
  if (size < 0) return false;
  if (address >= size) return true;
  unsigned char header[18];
  if (hseek(fp_->fp, address, SEEK_SET) != address) return false;
  const ssize_t n = hread(fp_->fp, header, sizeof header);
  if (n < 0) return false;
  if (n < static_cast<ssize_t>(sizeof header)) return true;
  if (header[0] != 0x1f || header[1] != 0x8b) return false;
  // The two bytes hold the block's whole size less one, low byte first: 0x1b 0x00 means 28 bytes.
  // At address 1000 in a file of 1,020 bytes, 1028 > 1020 shows the cut.
  const int64_t blockSize = (header[16] | header[17] << 8) + 1;
  return address + blockSize > size;
}

// Picks one of three explanations, the cut first because a truncated block also looks damaged.
// `entryAddress` says that the address came from the entry itself: only then can a missing header
// mean a wrong index, whereas a bad block reached by reading on is damage.
void LineReader::reportUnreadable(uint64_t at, int64_t address, bool entryAddress) {
  const Record& entry = index_.entries[at];
  const bool header = headerError_;
  int64_t size = -1;
  if (cutShort(&size) && runsPast(address, size)) {
    // Only a record whose block is gone altogether is wholly after the cut.
    report_.cutShort(size, std::string(entryAddress && address >= size ? "before" : "in") +
                               " the record of position " + std::to_string(entry.position));
    return;
  }
  report_.messages->failText(Messages::Kind::kNone, "getline error, ret = -2!\n");
  // The header's first bytes are read afresh: if they do look like a block's start, the entry
  // points rightly and the block itself is at fault.
  if (entryAddress && header && !blockHeaderAt(address)) {
    report_.notThisFile(entryName(entry) + " does not point at a BGZF block");
  } else {
    report_.damagedBlock(address);
  }
}

// Looks for the gzip magic, method 8 (deflate) and the flag for an extra field, where BGZF keeps
// its block size; plain gzip without that field does not pass.
bool LineReader::blockHeaderAt(int64_t address) {
  unsigned char start[4];
  cur_ = prev_ = Loaded{};  // the handle moves
  return hseek(fp_->fp, address, SEEK_SET) == address &&
         hread(fp_->fp, start, sizeof start) == static_cast<ssize_t>(sizeof start) &&
         start[0] == 0x1f && start[1] == 0x8b && start[2] == 8 && (start[3] & 4) != 0;
}

// For data that ended without a read error. `inside` tells whether the line had already begun, and
// so whether the cut is "in" or "before" its record.
void LineReader::reportEnd(uint64_t at, bool inside) {
  const Record& entry = index_.entries[at];
  int64_t size = -1;
  if (cutShort(&size)) {
    report_.cutShort(size, std::string(inside ? "in" : "before") + " the record of position " +
                               std::to_string(entry.position));
    return;
  }
  // A file that ends as it should has lost nothing: the entry is not of this file.
  report_.messages->failText(Messages::Kind::kNone, "getline error, ret = -1!\n");
  report_.notThisFile(entryName(entry) + " points past the end of the file");
}

// Called with the block at `address` loaded and the entry at its offset 0, where the byte to check
// lies in the block before. On success the entry's block is loaded again, because readLine goes on
// from the handle's buffer.
bool LineReader::startsLine(uint64_t at, int64_t address) {
  if (address == 0) return true;  // the file's first byte
  const Record& entry = index_.entries[at];
  bool endsLine;
  // Blocks read one after the other answer this from what readBlock noted, with nothing read
  // twice.
  if (prev_.address >= 0 && prev_.next == address && cur_.from == address) {
    endsLine = prev_.endsLine;
  } else {
    // Read forward to the block before: from the block of an entry before this one, which
    // posidx-make gives the nearest one; a damaged index may not, and the file's start does.
    int64_t from = 0;
    // Tries up to 16 earlier entries, for entry 20 those from 19 down to 4. Entries in the same
    // block do not help, so the first one in a lower block is taken.
    for (uint64_t k = at; k > 0 && at - k < 16; --k) {
      const int64_t v = index_.entries[k - 1].voffset;
      if (v >= 0 && (v >> 16) < address) {
        from = v >> 16;
        break;
      }
    }
    if (bgzf_seek(fp_, from << 16, SEEK_SET) != 0) {
      cur_ = prev_ = Loaded{};
      report_.messages->failText(Messages::Kind::kFailed, "seek error!\n");
      return false;
    }
    cur_ = prev_ = Loaded{};
    // Walks block by block until one ends exactly at the address. For 5000, a block ending at 4800
    // goes on, one ending at 5000 stops, and one ending at 5200 proves that 5000 lies inside it.
    for (;;) {
      if (!readBlock()) {
        reportUnreadable(at, failedAt_, false);
        return false;
      }
      // The data ended, or a block runs over the address: no block starts there.
      if (fp_->block_length == 0 || cur_.next > address) {
        report_.notThisFile(entryName(entry) + " does not point at a BGZF block");
        return false;
      }
      if (cur_.next == address) break;
    }
    // Taken now, because the next read puts the entry's own block into cur_.
    endsLine = cur_.endsLine;
    // The entry's block again, read on from here.
    if (!readBlock() || fp_->block_length == 0) {
      reportUnreadable(at, failedAt_, true);
      return false;
    }
  }
  if (!endsLine) {
    report_.notThisFile(entryName(entry) + " points into the middle of a line");
    return false;
  }
  return true;
}

// Loads the entry's block, proves that a line starts there, collects the line and compares it with
// the entry; each failure is reported before false is returned. text_ and *chrom point into the
// handle's block or gathered_, so they hold only until the next read. With `chrom` given,
// comparing the name with the record is left to the caller.
bool LineReader::readLine(uint64_t at, std::string_view* chrom) {
  const Record& entry = index_.entries[at];
  if (entry.voffset < 0) {
    report_.notThisFile(entryName(entry) + " has a negative offset");
    return false;
  }
  // The upper bits are the block's compressed address, the lower 16 the place in its data:
  // 65,536,037 is address 1000, offset 37.
  const int64_t address = entry.voffset >> 16;
  const int uoffset = static_cast<int>(entry.voffset & 0xFFFF);
  if (!load(address)) {
    switch (failure_) {
      case Failure::kRefused:
        report_.messages->failText(Messages::Kind::kFailed, "seek error!\n");
        break;
      case Failure::kUnreadable:
        reportUnreadable(at, failedAt_, true);
        break;
      default:
        reportEnd(at, false);
        break;
    }
    return false;
  }
  if (uoffset > 0) {
    const char* block = static_cast<const char*>(fp_->uncompressed_block);
    // If htslib skipped an empty block at the address, the loaded block is another one, and an
    // offset above 0 has no meaning in it.
    if (cur_.address != address || uoffset >= fp_->block_length || block[uoffset - 1] != '\n') {
      report_.notThisFile(entryName(entry) + " points into the middle of a line");
      return false;
    }
  } else if (!startsLine(at, address)) {
    return false;
  }
  // A line that ends in its block is taken where it lies; one that runs on is gathered from the
  // blocks after it, and counts only when it ends with its newline or with the file itself.
  const char* block = static_cast<const char*>(fp_->uncompressed_block);
  const char* start = block + uoffset;
  const size_t left = static_cast<size_t>(fp_->block_length - uoffset);
  const char* nl = static_cast<const char*>(std::memchr(start, '\n', left));
  if (nl != nullptr) {
    text_ = withoutReturn(start, static_cast<size_t>(nl - start));
    // Leaves the handle right after the newline, where further reading through htslib goes on.
    fp_->block_offset = static_cast<int>(nl + 1 - block);
  } else {
    // Resets the length but keeps the memory for reuse. The first part must be copied before
    // readBlock overwrites the handle's buffer.
    gathered_.l = 0;
    kputsn(start, left, &gathered_);
    for (;;) {
      if (!readBlock()) {
        reportUnreadable(at, failedAt_, false);
        return false;
      }
      if (fp_->block_length == 0) {
        // last_block_eof says that the data ended with the BGZF end marker. Without it, a line
        // lacking its newline may have lost its tail.
        if (fp_->last_block_eof) break;  // the last line of a file that ends as it should
        reportEnd(at, true);
        return false;
      }
      const char* data = static_cast<const char*>(fp_->uncompressed_block);
      const char* end =
          static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(fp_->block_length)));
      kputsn(data, static_cast<size_t>(end != nullptr ? end - data : fp_->block_length),
             &gathered_);
      if (end != nullptr) {
        fp_->block_offset = static_cast<int>(end + 1 - data);
        break;
      }
    }
    text_ = withoutReturn(gathered_.s != nullptr ? gathered_.s : "", gathered_.l);
  }
  if (text_.empty()) {
    report_.messages->failText(Messages::Kind::kNone, "getline error, ret = 0!\n");
    report_.notThisFile(entryName(entry) + " points at an empty line");
    return false;
  }
  // The scan gives no entry to empty or "##" lines, so an entry that leads to one was not made
  // from this file. A line with a single '#' does get an entry and passes.
  if (text_.size() >= 2 && text_[0] == '#' && text_[1] == '#') {
    report_.notThisFile(entryName(entry) + " points at a meta-information line");
    return false;
  }
  const char* tab = nullptr;
  // This is the parser the scan uses, so odd numbers (hexadecimal, out of range, none at all) come
  // out the same on both sides.
  const int64_t found = parser_.parseLine(text_.data(), text_.data() + text_.size(), &tab);
  if (found != entry.position) {
    report_.notThisFile(entryName(entry) + " points at a line of position " +
                        std::to_string(found));
    return false;
  }
  const std::string_view name = firstColumn(text_.data(), text_.data() + text_.size(), tab);
  if (chrom != nullptr) {
    *chrom = name;
  } else if (index_.hasRecord) {
    // The same position can occur on several chromosomes, so a matching number alone does not
    // prove the line is the right one.
    const ChromRun* run = runOf(index_, at, &run_);
    if (run != nullptr && name != run->name) {
      report_.notThisFile(entryName(entry) + " on " + run->name + " points at a line of " +
                          std::string(name));
      return false;
    }
  }
  return true;
}

// ---- FastLines

bool FastLines::read(uint64_t at, std::string_view* line) {
  // Makes the same checks as readLine on blocks from batches_, but a false comes without a message
  // or a reason.
  const Record& entry = index_.entries[at];
  if (entry.voffset < 0) return false;
  const BlockBatches::Block* block = batches_.at(entry.voffset >> 16);
  if (block == nullptr || block->length <= 0) return false;
  const int uoffset = static_cast<int>(entry.voffset & 0xFFFF);
  if (uoffset >= block->length) return false;
  if (uoffset > 0) {
    if (block->data[uoffset - 1] != '\n') return false;
  } else if (block->address != 0) {
    // A line that starts a block: the block before must end one.
    const BlockBatches::Block* before = batches_.before(block);
    // `before` must end exactly where this block begins; with a gap between them its last byte
    // would prove nothing.
    if (before == nullptr || before->length <= 0 || before->next != block->address ||
        before->data[before->length - 1] != '\n') {
      return false;
    }
  }
  const char* start = block->data + uoffset;
  const char* stop = block->data + block->length;
  const char* nl =
      static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(stop - start)));
  std::string_view text;
  if (nl != nullptr) {
    text = std::string_view(start, static_cast<size_t>(nl - start));
  } else {
    // Only one further block is tried: a line that runs through a third block, or ends the file
    // without a newline, gives false.
    const BlockBatches::Block* next = batches_.after(block);
    if (next == nullptr || next->length <= 0) return false;
    const char* end =
        static_cast<const char*>(std::memchr(next->data, '\n', static_cast<size_t>(next->length)));
    if (end == nullptr) return false;
    // The joined line lives in a member, so the view handed out outlasts this call, until a later
    // line is joined here.
    spill_.assign(start, stop);
    spill_.append(next->data, end);
    text = spill_;
  }
  text = withoutReturn(text.data(), text.size());
  if (text.empty() || (text.size() >= 2 && text[0] == '#' && text[1] == '#')) return false;
  const char* tab = nullptr;
  if (parser_.parseLine(text.data(), text.data() + text.size(), &tab) != entry.position) {
    return false;
  }
  if (index_.hasRecord) {
    const ChromRun* run = runOf(index_, at, &run_);
    if (run != nullptr && firstColumn(text.data(), text.data() + text.size(), tab) != run->name) {
      return false;
    }
  }
  *line = text;
  return true;
}
