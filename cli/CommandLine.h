// CommandLine: how every tool reads its options, and the two calls that every tool answers
// alike, -h/--help and --version. The texts stay in each tool's main; this only routes and
// prints them.
#ifndef BGZFTOOLS_CLI_COMMANDLINE_H_
#define BGZFTOOLS_CLI_COMMANDLINE_H_

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BgzftoolsVersion.h"

// Reads a tool's options with getopt_long, the same way in every tool: "-h"/"--help" prints the
// help on stdout, "--version" the version, "--" ends the options, and an unknown option or a
// missing option argument is one line "<tool>: ..." and the usage on stderr. getopt's own
// messages are silenced: they would name the tool by the path it was started with.
class OptionReader {
 public:
  // `shortOptions` and `longOptions` as for getopt_long, without -h/--help/--version, which
  // are added here. With `stopAtOperand`, the options end at the first operand, so that later
  // arguments may start with '-' (a negative position, say); otherwise options and operands
  // may come in any order.
  OptionReader(int argc, char** argv, const char* tool, const char* shortOptions,
               const option* longOptions, bool stopAtOperand, void (*printUsage)(std::FILE*),
               void (*printHelp)(std::FILE*))
      : argc_(argc), argv_(argv), tool_(tool), printUsage_(printUsage), printHelp_(printHelp) {
    shortOptions_ = std::string(stopAtOperand ? "+:" : ":") + shortOptions + "h";
    for (const option* o = longOptions; o != nullptr && o->name != nullptr; ++o) {
      longOptions_.push_back(*o);
    }
    longOptions_.push_back({"help", no_argument, nullptr, 'h'});
    longOptions_.push_back({"version", no_argument, nullptr, kVersion});
    longOptions_.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 0;  // 0, not 1: only then does glibc's getopt start afresh
  }

  // The next option's character (or the value its long form gives), kDone when the options
  // are over, or kExit when the tool must end now with exitStatus() (after help, the version,
  // or a wrong option, all of them already printed).
  int next() {
    const int c = getopt_long(argc_, argv_, shortOptions_.c_str(), longOptions_.data(), nullptr);
    if (c == -1) return kDone;
    if (c == 'h' || c == kVersion) {
      if (c == 'h') {
        printHelp_(stdout);
      } else {
        std::printf("%s %s\n", tool_, kBgzftoolsVersion);
      }
      status_ = std::fflush(stdout) != 0 || std::ferror(stdout) ? 1 : 0;
      if (status_ != 0) std::fprintf(stderr, "%s: cannot write the output\n", tool_);
      return kExit;
    }
    if (c == '?' || c == ':') {
      const char* given = argv_[optind - 1];
      if (c == ':') {
        std::fprintf(stderr, "%s: option '%s' needs an argument\n", tool_, given);
      } else if (optopt != 0 && std::strncmp(given, "--", 2) == 0 &&
                 std::strchr(given, '=') != nullptr) {
        // A long option that takes no value, given one ("--help=1").
        std::fprintf(stderr, "%s: option '%.*s' takes no value\n", tool_,
                     static_cast<int>(std::strcspn(given, "=")), given);
      } else if (optopt != 0) {
        std::fprintf(stderr, "%s: unknown option '-%c'\n", tool_, optopt);
      } else {
        std::fprintf(stderr, "%s: unknown option '%s'\n", tool_, given);
      }
      printUsage_(stderr);
      status_ = 1;
      return kExit;
    }
    return c;
  }

  const char* argument() const { return optarg; }
  // The first operand, once next() has returned kDone.
  int firstOperand() const { return optind; }
  int exitStatus() const { return status_; }

  static constexpr int kDone = -1;
  static constexpr int kExit = -2;

 private:
  static constexpr int kVersion = 0x100;
  int argc_;
  char** argv_;
  const char* tool_;
  void (*printUsage_)(std::FILE*);
  void (*printHelp_)(std::FILE*);
  std::string shortOptions_;
  std::vector<option> longOptions_;
  int status_ = 0;
};

// Reads the value of -@/--threads: a whole decimal number from 0 to 1024. Otherwise prints
// "<tool>: invalid number of threads: <text>" and returns false.
inline bool parseThreadCount(const char* tool, const char* text, int* threads) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 0 || n > 1024) {
    std::fprintf(stderr, "%s: invalid number of threads: %s\n", tool, text);
    return false;
  }
  *threads = static_cast<int>(n);
  return true;
}

#endif  // BGZFTOOLS_CLI_COMMANDLINE_H_
