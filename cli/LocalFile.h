// LocalFile: whether a name on a tool's command line is a regular file of this machine, which
// can be measured, dated and read more than once, as opposed to standard input ("-"), an
// address that htslib opens, a pipe or a device.
#ifndef BGZFTOOLS_CLI_LOCALFILE_H_
#define BGZFTOOLS_CLI_LOCALFILE_H_

#include <sys/stat.h>

#include <cstring>

// True for a regular file named neither "-" nor as an address; its status is then in *st.
inline bool statLocalFile(const char* name, struct stat* st) {
  return name != nullptr && std::strcmp(name, "-") != 0 && std::strstr(name, "://") == nullptr &&
         ::stat(name, st) == 0 && S_ISREG(st->st_mode);
}

#endif  // BGZFTOOLS_CLI_LOCALFILE_H_
