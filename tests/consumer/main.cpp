// Writes a BGZF file through FileWriter and reads it back through BufferedReader, using only
// the installed headers and library. Usage: consumer <file ending in .gz>
#include <bgzftools/IO.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 5000;  // enough for several BGZF blocks and buffer refills

// The chromosome, position and name of line i.
std::string expectedLine(int i) {
  return "chr" + std::to_string(i % 3 + 1) + "\t" + std::to_string(1000 + 7 * i) + "\tid" +
         std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: consumer <file.gz>\n");
    return 1;
  }
  {
    FileWriter out(argv[1], BGZIP);
    for (int i = 0; i < kLines; ++i) out.writeLine(expectedLine(i).c_str());
    out.close();
  }

  BufferedReader in(argv[1], 4096);
  std::vector<std::string> fields;
  int lines = 0;
  while (in.readLineBySep(&fields, "\t") > 0) {
    const std::string line = fields.size() == 3 ? fields[0] + "\t" + fields[1] + "\t" + fields[2]
                                                : std::string("(wrong field count)");
    if (line != expectedLine(lines)) {
      std::fprintf(stderr, "line %d: got \"%s\", want \"%s\"\n", lines + 1, line.c_str(),
                   expectedLine(lines).c_str());
      return 1;
    }
    ++lines;
  }
  if (lines != kLines || !in.isEof()) {
    std::fprintf(stderr, "read %d lines of %d\n", lines, kLines);
    return 1;
  }
  std::printf("wrote and read back %d lines\n", lines);
  return 0;
}
