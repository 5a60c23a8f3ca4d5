// CommandLine: the two calls that every tool answers alike, -h/--help and --version, each given
// as the only argument. The texts stay in each tool's main; this only routes and prints them.
#ifndef BGZFTOOLS_CLI_COMMANDLINE_H_
#define BGZFTOOLS_CLI_COMMANDLINE_H_

#include <cstdio>
#include <cstring>

#include "BgzftoolsVersion.h"

// True for "-h" and "--help".
inline bool isHelpArgument(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

// Answers a call whose only argument is "-h", "--help" or "--version": on stdout, the text that
// `printHelp` writes, or "<tool> <version>". Returns -1 for any other call (the tool goes on),
// else the exit status: 0, or 1 when stdout cannot be written (a help text that vanished
// unseen is no success).
inline int answerHelpOrVersion(int argc, char** argv, const char* tool,
                               void (*printHelp)(std::FILE*)) {
  if (argc != 2) return -1;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", tool, kBgzftoolsVersion);
  } else if (isHelpArgument(argv[1])) {
    printHelp(stdout);
  } else {
    return -1;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the output\n", tool);
    return 1;
  }
  return 0;
}

#endif  // BGZFTOOLS_CLI_COMMANDLINE_H_
