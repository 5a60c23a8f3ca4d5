// noop-hts-cxx: noop-hts plus the C++ runtime, to show what loading libstdc++ adds to a lookup.
#include <htslib/hts.h>

#include <string>

int main(int argc, char**) {
  // Never true; keeps libhts and libstdc++ among the needed libraries.
  if (argc < 0) return static_cast<int>(std::string(hts_version()).size());
  return 0;
}
