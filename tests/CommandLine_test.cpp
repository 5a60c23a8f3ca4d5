// Tests of OptionReader, the option reading that every tool shares: what it hands the tool for
// each command line, and what it prints and returns for help, the version and wrong calls.
#include "CommandLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BgzftoolsVersion.h"
#include "TestUtil.h"

namespace {

using testutil::makeTempDir;
using testutil::readFile;

void printUsage(std::FILE* out) { std::fputs("Usage: tool [-n] [-o FILE] <operand>...\n", out); }
void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs("  -o, --output FILE  where to\n  -n, --number       count\n", out);
}

const char kUsage[] = "Usage: tool [-n] [-o FILE] <operand>...\n";
const char kHelp[] =
    "Usage: tool [-n] [-o FILE] <operand>...\n"
    "  -o, --output FILE  where to\n  -n, --number       count\n";

// What a tool saw and did: `seen` lists what next() returned, "-o=ARG " or "-n " each; once
// the options are over, "|" and " OPERAND" for each operand from firstOperand() on. When the
// reader said to exit, it holds only the options handed over before.
struct Outcome {
  std::string seen;
  std::string out;
  std::string err;
  int status = -1;
};

// Reads `args` as a tool of this suite would, in a child process: getopt keeps its state in
// globals, so each command line gets a process of its own. With `stdoutPath`, standard output
// goes there instead of being captured.
Outcome readOptions(const std::vector<std::string>& args, bool stopAtOperand,
                    const char* stdoutPath = nullptr) {
  static const option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"number", no_argument, nullptr, 'n'},
      {nullptr, 0, nullptr, 0},
  };
  const std::string dir = makeTempDir();
  const std::string outPath = dir + "/out", errPath = dir + "/err", seenPath = dir + "/seen";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(stdoutPath != nullptr ? stdoutPath : outPath.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> words = {"/path/to/tool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    OptionReader reader(argc, argv.data(), "tool", "o:n", kLongOptions, stopAtOperand, printUsage,
                        printHelp);
    std::string seen;
    int c;
    while ((c = reader.next()) >= 0) {
      seen +=
          c == 'o' ? "-o=" + std::string(reader.argument()) + " " : "-" + std::string(1, c) + " ";
    }
    if (c == OptionReader::kDone) {
      seen += "|";
      for (int i = reader.firstOperand(); i < argc; ++i) seen += " " + std::string(argv[i]);
    }
    FILE* f = std::fopen(seenPath.c_str(), "w");
    if (f == nullptr) _exit(126);
    std::fputs(seen.c_str(), f);
    std::fclose(f);
    std::fflush(nullptr);
    _exit(c == OptionReader::kExit ? reader.exitStatus() : 0);
  }
  Outcome outcome;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "cannot run the reader";
    return outcome;
  }
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.seen = readFile(seenPath);
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  for (const std::string& p : {outPath, errPath, seenPath}) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
  return outcome;
}

struct Case {
  std::vector<std::string> args;
  bool stopAtOperand;
  std::string seen;  // as in Outcome; for an exit, the options handed over before it
  std::string out;
  std::string err;
  int status;
};

std::string label(const Case& c) {
  std::string text = c.stopAtOperand ? "stopping at the first operand:" : "in any order:";
  for (const std::string& a : c.args) text += " '" + a + "'";
  return text;
}

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(label(c));
    const Outcome r = readOptions(c.args, c.stopAtOperand);
    EXPECT_EQ(c.seen, r.seen);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.status);
  }
}

TEST(OptionReaderTest, OptionsAndOperandsInAnyOrder) {
  expectCases({
      {{}, false, "|", "", "", 0},
      {{"a", "b"}, false, "| a b", "", "", 0},
      {{"-o", "f", "a"}, false, "-o=f | a", "", "", 0},
      // Options after operands are read too; the operands keep their order.
      {{"a", "-o", "f", "b", "-n"}, false, "-o=f -n | a b", "", "", 0},
      {{"a", "-of", "--output=g", "--output", "h", "-no", "i"},
       false,
       "-o=f -o=g -o=h -n -o=i | a",
       "",
       "",
       0},
      // A lone '-' is an operand (standard input, say), also as an option's argument.
      {{"-", "-o", "-"}, false, "-o=- | -", "", "", 0},
      {{"-n", "", "-o", ""}, false, "-n -o= | ", "", "", 0},
      // "--" ends the options: what follows is taken as it is, "--" itself is no operand.
      {{"--", "-n", "--output", "--"}, false, "| -n --output --", "", "", 0},
      {{"a", "-n", "--", "-x", "--bogus"}, false, "-n | a -x --bogus", "", "", 0},
      // A long option may be cut short where no other starts the same.
      {{"--out=f", "--num", "a"}, false, "-o=f -n | a", "", "", 0},
  });
}

TEST(OptionReaderTest, StoppingAtTheFirstOperand) {
  expectCases({
      // A negative number after the first operand is an operand, not an option...
      {{"file", "-5"}, true, "| file -5", "", "", 0},
      {{"-n", "file", "-o", "x", "-5"}, true, "-n | file -o x -5", "", "", 0},
      {{"-o", "f", "--", "-5"}, true, "-o=f | -5", "", "", 0},
      // ...but before it, or when options may follow operands, it is an unknown option.
      {{"-5", "file"}, true, "", "", std::string("tool: unknown option '-5'\n") + kUsage, 1},
      {{"file", "-5"}, false, "", "", std::string("tool: unknown option '-5'\n") + kUsage, 1},
  });
}

// One line that names the tool as it calls itself (not the path it was started by) and the
// option as it was given, then the usage; nothing on standard output; status 1; the options
// read before are handed over, nothing after.
TEST(OptionReaderTest, WrongOptionsAreOneLineAndTheUsage) {
  const std::string usage = kUsage;
  expectCases({
      {{"-x", "a"}, false, "", "", "tool: unknown option '-x'\n" + usage, 1},
      {{"a", "--bogus", "-n"}, false, "", "", "tool: unknown option '--bogus'\n" + usage, 1},
      {{"--bogus=3"}, false, "", "", "tool: unknown option '--bogus=3'\n" + usage, 1},
      // In a cluster, the unknown letter alone is named.
      {{"-nx", "a"}, false, "-n ", "", "tool: unknown option '-x'\n" + usage, 1},
      {{"-xn", "a"}, false, "", "", "tool: unknown option '-x'\n" + usage, 1},
      {{"a", "-o"}, false, "", "", "tool: option '-o' needs an argument\n" + usage, 1},
      {{"-n", "--output"},
       false,
       "-n ",
       "",
       "tool: option '--output' needs an argument\n" + usage,
       1},
  });
}

TEST(OptionReaderTest, HelpAndVersionEndTheRunOnStandardOutput) {
  const std::string version = std::string("tool ") + kBgzftoolsVersion + "\n";
  expectCases({
      {{"-h"}, false, "", kHelp, "", 0},
      {{"--help"}, true, "", kHelp, "", 0},
      {{"a", "--help", "b"}, false, "", kHelp, "", 0},
      {{"-nh"}, false, "-n ", kHelp, "", 0},
      {{"--version"}, false, "", version, "", 0},
      {{"a", "--version"}, false, "", version, "", 0},
      // The first of them counts, whatever follows.
      {{"--help", "--bogus", "--version"}, false, "", kHelp, "", 0},
      {{"--version", "-h"}, false, "", version, "", 0},
      {{"--bogus", "--help"},
       false,
       "",
       "",
       std::string("tool: unknown option '--bogus'\n") + kUsage,
       1},
      // After "--", or after the first operand when stopping there, they are operands.
      {{"--", "--help"}, false, "| --help", "", "", 0},
      {{"a", "--version"}, true, "| a --version", "", "", 0},
  });
}

// A help text or a version that cannot be written is no success.
TEST(OptionReaderTest, HelpThatCannotBeWrittenFails) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    const Outcome r = readOptions({arg}, false, "/dev/full");
    EXPECT_EQ("tool: cannot write the output\n", r.err);
    EXPECT_EQ(1, r.status);
  }
}

}  // namespace
