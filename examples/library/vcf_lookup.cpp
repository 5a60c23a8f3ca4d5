// vcf-lookup: a program of its own on the bgzftools libraries. It makes sure a compressed VCF
// has a position index that is its own (building one beside it when there is none), checks
// that the VCF's tabix or CSI index fits it and lists that index's references, then prints the
// records of each query.
//
//   vcf-lookup calls.vcf.gz calls.vcf.gz.tbi chr1:881 chr2:100-900
#include <bgzftools/Inspect.h>
#include <bgzftools/PosIndex.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The library hands failures back; a program decides what to do. This one gives up.
int fail(const bgzftools::Status& status) {
  std::fputs(status.message.c_str(), stderr);
  return status.code;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: vcf-lookup <compressed VCF> <tabix or CSI index> QUERY...\n");
    return 1;
  }
  const std::string vcf = argv[1];
  const std::string tabix = argv[2];
  const std::string index = bgzftools::defaultIndexPath(vcf);

  // The position index: built once, then checked against the VCF on later runs.
  bgzftools::BuildOptions options;
  options.threads = 2;
  if (!exists(index)) {
    if (auto s = bgzftools::buildIndex(vcf, index, options); !s.ok()) return fail(s);
    std::printf("built %s\n", index.c_str());
  } else {
    std::string line;
    if (auto s = bgzftools::checkIndex(vcf, index, options, &line); !s.ok()) return fail(s);
    std::fputs(line.c_str(), stdout);
  }

  // The other index, read as the inspectors read it.
  bgzftools::FitResult fit;
  if (auto s = bgzftools::checkFit(tabix, vcf, std::nullopt, &fit); !s.ok()) return fail(s);
  std::printf("%s fits: %llu records\n", tabix.c_str(),
              static_cast<unsigned long long>(fit.records));
  bgzftools::IndexStats stats;
  if (auto s = bgzftools::indexStats(tabix, std::nullopt, "", &stats); !s.ok()) return fail(s);
  for (const bgzftools::ReferenceStats& r : stats.references) {
    std::printf("  %s: bins %llu, records %llu\n", r.name.c_str(),
                static_cast<unsigned long long>(r.bins),
                static_cast<unsigned long long>(r.mapped.value_or(0)));
  }

  // The lookups: one open index, every query answered in turn.
  std::vector<bgzftools::Query> queries;
  for (int i = 3; i < argc; ++i) {
    bgzftools::Query q;
    if (!bgzftools::parseQuery(argv[i], &q)) {
      std::fprintf(stderr, "vcf-lookup: invalid query: '%s'\n", argv[i]);
      return 1;
    }
    queries.push_back(q);
  }
  bgzftools::PosIndex lookups;
  if (auto s = lookups.open(vcf, index); !s.ok()) return fail(s);
  size_t shown = 0;
  auto s = lookups.fetch(queries, [&](const bgzftools::Found& found) {
    std::printf("%s: %.*s\n", bgzftools::describeQuery(queries[found.query]).c_str(),
                static_cast<int>(found.line.size()), found.line.data());
    ++shown;
    return true;
  });
  if (!s.ok() && s.kind != bgzftools::ErrorKind::kNotFound) return fail(s);
  std::printf("%zu records\n", shown);
  return 0;
}
