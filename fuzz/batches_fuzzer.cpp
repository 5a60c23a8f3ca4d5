// The fast block reader of posidx-seek's batches (BlockBatches) against htslib's own: over any
// bytes, mostly damaged BGZF, every block that the batches give as inflated must be the block
// that htslib reads at that address as BGZF, byte for byte, and the blocks they say are after
// and before one another must be so. Whatever htslib would refuse (a damaged header or body, a
// block cut short) is never given as data. Addresses handed over a few at a time while the
// pass goes on give the blocks of the whole list.
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BlockBatches.h"
#include "FuzzUtil.h"

namespace {

// What htslib reads at `address`: the block's data, or false when it refuses it (or takes it
// for plain gzip, which no BGZF block is).
bool htslibBlock(const char* path, int64_t address, std::string* data) {
  BGZF* fp = bgzf_open(path, "rb");
  if (fp == nullptr) return false;
  const bool ok =
      bgzf_seek(fp, address << 16, SEEK_SET) == 0 && bgzf_read_block(fp) == 0 && !fp->is_gzip;
  data->clear();
  if (ok && fp->block_address == address) {
    data->assign(static_cast<const char*>(fp->uncompressed_block), fp->block_length);
  }
  bgzf_close(fp);
  return ok;
}

bool isBgzf(const char* path) {
  BGZF* fp = bgzf_open(path, "rb");
  if (fp == nullptr) return false;
  const bool bgzfFile = bgzf_compression(fp) == bgzf;
  bgzf_close(fp);
  return bgzfFile;
}

// Every block given is htslib's at its address; the blocks after and before lie so.
void checkBlock(const char* path, BlockBatches& batches, const BlockBatches::Block* block,
                int64_t address) {
  if (block == nullptr) return;
  fuzzutil::check(block->address == address, "a block at another address");
  std::string expected;
  const bool readable = htslibBlock(path, address, &expected);
  // (An empty block gives no line; htslib steps over it to the next, which says nothing of
  // it.)
  if (block->length > 0) {
    const std::string got(block->data, static_cast<size_t>(block->length));
    fuzzutil::check(readable && expected == got,
                    "the batches give a block that htslib does not read so", expected, got);
  }
  const BlockBatches::Block* after = batches.after(block);
  if (after != nullptr) {
    fuzzutil::check(after->address == block->next, "the block after is not the next one");
    std::string next;
    if (after->length > 0) {
      const bool nextReadable = htslibBlock(path, after->address, &next);
      fuzzutil::check(nextReadable && next == std::string(after->data, after->length),
                      "the block after is not what htslib reads there", next,
                      std::string(after->data, after->length));
    }
  }
  const BlockBatches::Block* before = batches.before(block);
  if (before != nullptr) {
    fuzzutil::check(before->address < block->address && before->next <= block->address,
                    "the block before does not lie before");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzutil::MemFile file("batches");
  static bool quiet = (hts_set_log_level(HTS_LOG_OFF), true);
  (void)quiet;
  fuzzutil::Steering steer(data, size);
  const int threads = steer.byte() % 3;
  const uint8_t every = steer.byte();    // which of the blocks found are asked for
  const uint8_t handing = steer.byte();  // odd: the addresses handed over, a few at a time
  const std::string bytes = steer.rest();
  file.set(bytes.data(), bytes.size());
  if (!isBgzf(file.path())) return 0;  // the tool refuses such a file before any batch

  // The block starts as a plain walk over the headers finds them, while they hold together.
  std::vector<int64_t> starts;
  for (size_t at = 0; at + 18 <= bytes.size() && starts.size() < 256;) {
    starts.push_back(static_cast<int64_t>(at));
    const size_t length =
        (static_cast<uint8_t>(bytes[at + 16]) | static_cast<uint8_t>(bytes[at + 17]) << 8) + 1;
    if (length < 26) break;
    at += length;
  }
  std::vector<int64_t> wanted;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (every == 0 || (i * 7 + every) % (every % 5 + 1) == 0) wanted.push_back(starts[i]);
  }

  // What the batches give for each address asked for: the block's data (or "-" for none, "?"
  // for one not inflated), then the block after's.
  auto pass = [&](bool inPieces) {
    std::vector<std::string> given;
    BlockBatches batches(threads);
    std::thread feeder;
    if (!inPieces) {
      if (batches.open(file.path(), wanted) != BlockBatches::Opened::kOk) return given;
    } else {
      if (batches.openAndWait(file.path()) != BlockBatches::Opened::kOk) return given;
      const size_t piece = handing / 2 % 8 + 1;
      feeder = std::thread([&batches, &wanted, piece] {
        for (size_t at = 0; at < wanted.size(); at += piece) {
          batches.add(wanted.data() + at, std::min(piece, wanted.size() - at));
        }
        batches.endAddresses();
      });
    }
    auto shown = [](const BlockBatches::Block* b) {
      return b == nullptr    ? std::string("-")
             : b->length < 0 ? std::string("?")
                             : std::to_string(b->address) + ":" + std::string(b->data, b->length);
    };
    for (int64_t address : wanted) {
      const BlockBatches::Block* block = batches.at(address);
      given.push_back(shown(block));
      if (block != nullptr) given.push_back(shown(batches.after(block)));
      checkBlock(file.path(), batches, block, address);
    }
    if (feeder.joinable()) feeder.join();
    return given;
  };
  const std::vector<std::string> whole = pass(false);
  if ((handing & 1) != 0) {
    fuzzutil::check(pass(true) == whole, "addresses handed over in pieces give other blocks");
  }
  return 0;
}
