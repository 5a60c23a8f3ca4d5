// noop-hts: a process that loads the same shared libraries as the lookup tool and does nothing,
// the floor of any one-shot lookup.
#include <htslib/hts.h>

#include <cstdio>

int main(int argc, char**) {
  // Never true; the reference keeps libhts among the program's needed libraries, so the dynamic
  // loader does the same work as for the real tool.
  if (argc < 0) std::puts(hts_version());
  return 0;
}
