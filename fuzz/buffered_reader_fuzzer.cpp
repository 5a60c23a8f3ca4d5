// Drives BufferedReader with a small capacity through an input-chosen mix of readLine,
// readLineBySep, read, getc and isEof over arbitrary file bytes, and checks every result
// against a model that reads the same bytes straight from memory. Lines and fields that cross
// refills (a CR at a chunk's end, its LF at the next one's start) come up at every capacity.
//
// Input: capacity byte, separator length and bytes, operation count and bytes, then the file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "IO.h"

namespace {

// The reads as they are meant to behave, over bytes in memory.
class Model {
 public:
  explicit Model(std::string bytes) : d(std::move(bytes)) {}

  bool isEof() const { return pos == d.size(); }
  int getc() { return pos < d.size() ? static_cast<unsigned char>(d[pos++]) : -1; }
  std::string read(int len) {
    if (len <= 0) return "";
    const size_t n = std::min(static_cast<size_t>(len), d.size() - pos);
    std::string s = d.substr(pos, n);
    pos += n;
    return s;
  }
  // Every CR dropped, the LF consumed and not kept, the last line may lack its LF.
  std::string readLine() {
    std::string line;
    while (pos < d.size()) {
      const char c = d[pos++];
      if (c == '\n') break;
      if (c != '\r') line += c;
    }
    return line;
  }
  // Separators (the bytes of `sep` before its NUL; a NUL byte never matches) win over CR and
  // LF; at the end of the data a trailing empty field is dropped.
  std::vector<std::string> readLineBySep(const std::string& sep) {
    std::vector<std::string> fields(1);
    while (pos < d.size()) {
      const char c = d[pos++];
      if (c != '\0' && sep.find(c) != std::string::npos) {
        fields.emplace_back();
      } else if (c == '\n') {
        return fields;
      } else if (c != '\r') {
        fields.back() += c;
      }
    }
    if (fields.back().empty()) fields.pop_back();
    return fields;
  }

 private:
  std::string d;
  size_t pos = 0;
};

std::string join(const std::vector<std::string>& fields) {
  std::string s = std::to_string(fields.size()) + " fields:";
  for (const std::string& f : fields) s += " [" + f + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Steering in(data, size);
  const int capacity = 1 + in.byte() % 40;
  std::string sep;
  for (int n = in.byte() % 4; n > 0; --n) sep += static_cast<char>(in.byte());
  sep = sep.c_str();  // a NUL ends the set, as it does for the reader
  std::vector<uint8_t> ops(in.byte() % 16 + 1);
  for (uint8_t& op : ops) op = in.byte();
  const std::string bytes = in.rest();

  static fuzzutil::MemFile file("lines");
  file.set(bytes.data(), bytes.size());
  // A gzip or bzip2 signature would have the bytes decompressed first: nothing to compare.
  const bool comparable = AbstractFileReader::checkFileType(file.path()) == 0;
  fuzzutil::Capture quiet(&stderr);  // the bzip2 reader's complaints about bad streams
  BufferedReader reader(file.path(), capacity);
  Model model(bytes);
  std::string line;
  std::vector<std::string> fields;
  std::vector<std::string> modelFields;
  char buf[300];
  // The operations repeat in turn; once the data is used up, one more turn shows how each
  // behaves at the end. The rest is drained with getc below.
  const size_t rounds = (bytes.size() + 2) * ops.size();
  size_t endRound = rounds;
  for (size_t i = 0; i < rounds && i < endRound + ops.size(); ++i) {
    if (endRound == rounds && model.isEof()) endRound = i;
    const uint8_t op = ops[i % ops.size()];
    switch (op % 6) {
      case 0: {
        const int n = reader.readLine(&line);
        const std::string want = model.readLine();
        if (comparable) {
          fuzzutil::check(n == static_cast<int>(line.size()), "readLine length");
          fuzzutil::check(want == line, "readLine", want, line);
        }
        break;
      }
      case 1: {
        const int n = reader.readLineBySep(&fields, sep.c_str());
        modelFields = model.readLineBySep(sep);
        if (comparable) {
          fuzzutil::check(n == static_cast<int>(fields.size()), "readLineBySep count");
          fuzzutil::check(modelFields == fields, "readLineBySep", join(modelFields), join(fields));
          if (op & 0x80) {
            std::vector<std::string> kept;
            for (const std::string& f : fields) {
              if (!f.empty()) kept.push_back(f);
            }
            const int removed = removeEmptyField(&fields);
            fuzzutil::check(kept == fields, "removeEmptyField", join(kept), join(fields));
            fuzzutil::check(removed == static_cast<int>(modelFields.size() - kept.size()),
                            "removeEmptyField count");
          }
        }
        break;
      }
      case 2: {
        const int len = static_cast<int>(op >> 3) * 9 - 2;  // -2 .. 277
        const int n = reader.read(buf, len);
        const std::string want = model.read(len);
        if (comparable) {
          fuzzutil::check(n >= 0 && want == std::string(buf, static_cast<size_t>(n)), "read",
                          want, std::string(buf, static_cast<size_t>(n < 0 ? 0 : n)));
        }
        break;
      }
      case 3: {
        const int c = reader.getc();
        const int want = model.getc();
        if (comparable) {
          fuzzutil::check(c == want, "getc", std::to_string(want), std::to_string(c));
        }
        break;
      }
      default: {
        const bool eof = reader.isEof();
        if (comparable) fuzzutil::check(eof == model.isEof(), "isEof");
        break;
      }
    }
  }
  if (comparable) {
    for (;;) {
      const int c = reader.getc();
      const int want = model.getc();
      fuzzutil::check(c == want, "getc while draining", std::to_string(want), std::to_string(c));
      if (c < 0) break;
    }
    fuzzutil::check(reader.isEof() && model.isEof(), "isEof at the end");
  }
  // Whatever the source and however it ended (its end, damage, a cut), the end stays the end,
  // and asking again must not call a library that has reported an error.
  while (reader.getc() >= 0) {
  }
  for (int i = 0; i < 3; ++i) {
    fuzzutil::check(reader.isEof(), "isEof after the end");
    fuzzutil::check(reader.getc() == -1, "getc after the end");
    fuzzutil::check(reader.read(buf, sizeof buf) == 0, "read after the end");
    fuzzutil::check(reader.readLine(&line) == 0 && line.empty(), "readLine after the end");
  }
  reader.close();
  reader.close();  // harmless
  return 0;
}
