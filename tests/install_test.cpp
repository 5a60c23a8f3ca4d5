// Installation end to end: `cmake --install` into a scratch prefix, the installed tools,
// manual pages and bash completion, projects of their own built against the installed
// libraries (tests/consumer, examples/library), the Python module, and the Debian packages that CPack makes, checked by lintian, unpacked and used.
// Also the calls that every tool answers alike (-h, --help, --version) next to its wrong
// calls, as one table.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using testutil::makeTempDir;
using testutil::readBgzf;
using testutil::run;
using testutil::RunResult;
using testutil::sh;
using testutil::shellQuote;
using testutil::writeBgzf;

const std::string kVersion = PROJECT_VERSION_TEXT;
const std::string kDebVersion = DEB_VERSION_TEXT;  // with the Debian revision

struct Tool {
  const char* name;
  const char* built;  // the build tree's executable
};
const Tool kTools[] = {
    {"csi2-dump", CSI2_DUMP},     {"csi1-dump", CSI1_DUMP},     {"tbi-dump", TBI_DUMP},
    {"posidx-make", POSIDX_MAKE}, {"posidx-seek", POSIDX_SEEK}, {"posidx-print", POSIDX_PRINT},
};

// What the tools component installs, relative to the prefix: the tools, their compressed
// manual pages, their bash completion, and the documents that Debian asks for.
std::set<std::string> toolsFiles(const std::string& manDir) {
  std::set<std::string> files = {
      "share/doc/bgzftools/copyright",
      "share/doc/bgzftools/changelog.Debian.gz",
      "share/lintian/overrides/bgzftools",
  };
  for (const Tool& tool : kTools) {
    files.insert(std::string("bin/") + tool.name);
    files.insert(manDir + "/man1/" + tool.name + ".1.gz");
    files.insert(std::string("share/bash-completion/completions/") + tool.name);
  }
  return files;
}

// ... and what the dev component installs, the library in `libDir`.
std::set<std::string> devFiles(const std::string& libDir, const std::string& buildType) {
  return {
      libDir + "/libbgzftools_stream.a",
      libDir + "/libbgzftools_posindex.a",
      libDir + "/libbgzftools_inspect.a",
      "include/bgzftools/IO.h",
      "include/bgzftools/Utils.h",
      "include/bgzftools/Writer.h",
      "include/bgzftools/Status.h",
      "include/bgzftools/PosIndex.h",
      "include/bgzftools/Inspect.h",
      "include/bgzftools/IndexEvents.h",
      libDir + "/cmake/bgzftools/bgzftoolsConfig.cmake",
      libDir + "/cmake/bgzftools/bgzftoolsConfigVersion.cmake",
      libDir + "/cmake/bgzftools/bgzftoolsTargets.cmake",
      libDir + "/cmake/bgzftools/bgzftoolsTargets-" + buildType + ".cmake",
      "share/doc/libbgzftools-dev/copyright",
      "share/doc/libbgzftools-dev/changelog.Debian.gz",
      "share/lintian/overrides/libbgzftools-dev",
  };
}

// ... and what the python component installs, the package in `site` (empty when this build
// has no Python module).
std::set<std::string> pythonFiles(const std::string& site) {
  if (std::string(PYTHON_MODULE_FILE).empty()) return {};
  return {
      site + "/bgzftools/__init__.py",
      site + "/bgzftools/_errors.py",
      site + "/bgzftools/" + PYTHON_MODULE_FILE,
      "share/doc/python3-bgzftools/copyright",
      "share/doc/python3-bgzftools/changelog.Debian.gz",
      "share/lintian/overrides/python3-bgzftools",
  };
}

// Builds, packaging and consumer builds are slow under a loaded machine; the test's own
// timeout is the real guard.
constexpr unsigned kSlowCommandSeconds = 280;

// Runs a shell command line with both outputs captured.
RunResult shell(const std::string& command) {
  return run({"/bin/sh", "-c", command}, "", kSlowCommandSeconds);
}

std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Every regular file under `root`, as paths relative to it.
std::set<std::string> filesUnder(const std::string& root) {
  std::set<std::string> files;
  std::error_code ec;  // a missing folder has no files
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.insert(fs::relative(it->path(), root).string());
  }
  return files;
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The files the tools are tried on: a VCF with two chromosomes, bgzipped and indexed as .tbi
// and as .csi by htslib's tabix, and its first chromosome alone (position lookups need
// ascending positions).
class Samples {
 public:
  explicit Samples(const std::string& dir) : dir(dir) {
    std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n##contig=<ID=chr2>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string chr1;
    std::string chr2;
    for (int i = 0; i < 300; ++i) {
      chr1 += "chr1\t" + std::to_string(100 + 37 * i) + "\trs" + std::to_string(i) +
              "\tA\tC\t50\tPASS\tDP=" + std::to_string(i % 90) + ";NOTE=a_long_enough_info_field\n";
      chr2 += "chr2\t" + std::to_string(80 + 53 * i) + "\t.\tG\tT\t20\tPASS\t.\n";
    }
    writeBgzf(path("calls.vcf.gz"), header + chr1 + chr2);
    writeBgzf(path("chr1.vcf.gz"), header + chr1);
    sh("cd " + shellQuote(dir) + " && tabix -p vcf calls.vcf.gz && tabix -C -p vcf calls.vcf.gz");
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Runs the six tools found in `binDir` on the samples and checks them against the tools of
  // the build tree: same output for the same input, a working index round trip, the version.
  void expectToolsWork(const std::string& binDir) const {
    struct Dump {
      const char* tool;
      const char* built;
      const char* index;
    };
    const Dump dumps[] = {{"tbi-dump", TBI_DUMP, "calls.vcf.gz.tbi"},
                          {"csi1-dump", CSI1_DUMP, "calls.vcf.gz.csi"}};
    for (const Dump& d : dumps) {
      SCOPED_TRACE(d.tool);
      const RunResult got = run({binDir + "/" + d.tool, path(d.index)});
      const RunResult want = run({d.built, path(d.index)});
      EXPECT_EQ(0, got.status) << got.err;
      EXPECT_EQ("", got.err);
      EXPECT_EQ(want.out, got.out);
      EXPECT_NE(std::string::npos, got.out.find("] n_ref = 2\n")) << got.out;
      EXPECT_NE(std::string::npos, got.out.find("] --FILE END--\n")) << got.out;
    }

    const std::string index = path("installed.idx");
    const RunResult made = run({binDir + "/posidx-make", path("chr1.vcf.gz"), index});
    EXPECT_EQ(0, made.status) << made.err;
    ASSERT_EQ(0, run({POSIDX_MAKE, path("chr1.vcf.gz"), path("built.idx")}).status);
    EXPECT_EQ(testutil::readFile(path("built.idx")), testutil::readFile(index));
    EXPECT_EQ((1 + 300) * 16u, testutil::readFile(index).size());

    const RunResult listed = run({binDir + "/posidx-print", index});
    EXPECT_EQ(0, listed.status);
    EXPECT_EQ(run({POSIDX_PRINT, index}).err, listed.err);

    // Position 100 + 37 * 150, the 151st data line.
    const RunResult found = run({binDir + "/posidx-seek", path("chr1.vcf.gz"), index, "5650"});
    EXPECT_EQ(0, found.status) << found.err;
    EXPECT_EQ("", found.err);
    EXPECT_NE(std::string::npos, found.out.find("\nfound: 5650 ")) << found.out;
    const std::string line =
        "chr1\t5650\trs150\tA\tC\t50\tPASS\tDP=60;NOTE=a_long_enough_info_field";
    EXPECT_NE(std::string::npos, found.out.find("\n" + line.substr(0, 50) + "\n")) << found.out;

    for (const Tool& tool : kTools) {
      SCOPED_TRACE(tool.name);
      const RunResult version = run({binDir + "/" + tool.name, "--version"});
      EXPECT_EQ(0, version.status);
      EXPECT_EQ(std::string(tool.name) + " " + kVersion + "\n", version.out);
    }
  }

 private:
  std::string dir;
};

// Configures and builds tests/consumer against the package found through `prefixPath`, runs
// it, and checks that the file it wrote is BGZF with the lines it read back. The consumer's
// own check compares every line; here the file is read back independently with htslib.
// Configures the project of `source` in `build` against the package found through
// `prefixPath`, with this build's compiler and sanitizer flags.
RunResult configureAgainst(const std::string& source, const std::string& build,
                           const std::string& prefixPath) {
  const std::string flags = CONSUMER_FLAGS;
  return shell(shellQuote(CMAKE_EXE) + " -S " + shellQuote(source) + " -B " + shellQuote(build) +
               " -DCMAKE_PREFIX_PATH=" + shellQuote(prefixPath) + " -DCMAKE_CXX_COMPILER=" +
               shellQuote(CXX_COMPILER) + " -DCMAKE_CXX_FLAGS=" + shellQuote(flags) +
               " -DCMAKE_EXE_LINKER_FLAGS=" + shellQuote(flags) +
               // A cross build's consumer is built for the same target, with the same libraries.
               (std::string(CONSUMER_TOOLCHAIN).empty()
                    ? std::string()
                    : " -DCMAKE_TOOLCHAIN_FILE=" + shellQuote(CONSUMER_TOOLCHAIN)));
}

void expectConsumerWorks(const std::string& prefixPath, const std::string& scratch) {
  const std::string build = scratch + "/consumer-build";
  const RunResult configured = configureAgainst(CONSUMER_SOURCE_DIR, build, prefixPath);
  ASSERT_EQ(0, configured.status) << describe(configured);
  // The package was found where it was installed, not anywhere else on the machine.
  EXPECT_NE(std::string::npos, configured.out.find("bgzftools " + kVersion + " in " + prefixPath))
      << configured.out;

  const RunResult built = shell(shellQuote(CMAKE_EXE) + " --build " + shellQuote(build));
  ASSERT_EQ(0, built.status) << describe(built);

  const std::string output = scratch + "/consumer.vcf.gz";
  const RunResult ran = run({build + "/consumer", output});
  EXPECT_EQ(0, ran.status) << describe(ran);
  EXPECT_EQ("wrote and read back 5000 lines\n", ran.out);

  BGZF* fp = bgzf_open(output.c_str(), "r");
  ASSERT_NE(nullptr, fp);
  EXPECT_EQ(bgzf, bgzf_compression(fp));
  bgzf_close(fp);
  const std::string text = readBgzf(output);
  EXPECT_EQ(0u, text.find("chr1\t1000\tid0\nchr2\t1007\tid1\n"));
  EXPECT_EQ(5000, std::count(text.begin(), text.end(), '\n'));
}

// Configures and builds examples/library against the libraries found through `prefixPath`
// and runs it on the samples: it builds a position index beside the VCF, checks the tabix
// index against the VCF, and looks positions and a range up.
void expectExampleWorks(const std::string& prefixPath, const std::string& scratch) {
  const std::string build = scratch + "/example-build";
  const RunResult configured = configureAgainst(EXAMPLE_SOURCE_DIR, build, prefixPath);
  ASSERT_EQ(0, configured.status) << describe(configured);
  const RunResult built = shell(shellQuote(CMAKE_EXE) + " --build " + shellQuote(build));
  ASSERT_EQ(0, built.status) << describe(built);

  const std::string work = scratch + "/example-run";
  ASSERT_TRUE(fs::create_directory(work));
  const Samples samples(work);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::vector<std::string> args = {build + "/vcf-lookup", samples.path("calls.vcf.gz"),
                                         samples.path("calls.vcf.gz.tbi"), "chr1:5650",
                                         "chr2:80-200", "chr2:81"};
  const RunResult first = run(args);
  EXPECT_EQ(0, first.status) << describe(first);
  EXPECT_EQ("", first.err);
  EXPECT_EQ("built " + samples.path("calls.idx") + "\n" + samples.path("calls.vcf.gz.tbi") +
                " fits: 600 records\n"
                "  chr1: bins 1, records 300\n"
                "  chr2: bins 1, records 300\n"
                "chr1:5650: chr1\t5650\trs150\tA\tC\t50\tPASS\tDP=60;NOTE=a_long_enough_info_field\n"
                "chr2:80-200: chr2\t80\t.\tG\tT\t20\tPASS\t.\n"
                "chr2:80-200: chr2\t133\t.\tG\tT\t20\tPASS\t.\n"
                "chr2:80-200: chr2\t186\t.\tG\tT\t20\tPASS\t.\n"
                "4 records\n",
            first.out);
  // Again: the index is there now, and checked instead of built.
  const RunResult second = run(args);
  EXPECT_EQ(0, second.status) << describe(second);
  EXPECT_EQ(0u, second.out.find("posidx-make: " + samples.path("calls.idx") + " matches " +
                                samples.path("calls.vcf.gz") + ": 601 entries, 2 chromosomes\n"))
      << second.out;
  // A failure comes back from the library as its message, which the program prints.
  const RunResult wrong = run({build + "/vcf-lookup", samples.path("chr1.vcf.gz"),
                               samples.path("calls.vcf.gz.tbi"), "chr1:100"});
  EXPECT_EQ(1, wrong.status);
  EXPECT_EQ("", wrong.out.substr(wrong.out.find('\n') + 1));
  EXPECT_NE(std::string::npos, wrong.err.find(samples.path("calls.vcf.gz.tbi"))) << wrong.err;
}

// Imports the Python module with `site` first on the path and looks a position up in the
// samples with it; the module must come from `site`.
void expectPythonModuleWorks(const std::string& site, const std::string& scratch) {
  const std::string work = scratch + "/python-run";
  ASSERT_TRUE(fs::create_directory(work));
  const Samples samples(work);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const RunResult ran = run(
      {"/usr/bin/env", "PYTHONPATH=" + site, PYTHON_EXECUTABLE, "-c",
       "import os, sys, bgzftools\n"
       "assert os.path.realpath(bgzftools.__file__).startswith(os.path.realpath(sys.argv[1]))\n"
       "index = bgzftools.build(sys.argv[2])\n"
       "print(bgzftools.PositionIndex(sys.argv[2]).fetch('chr1', 5650)[0])\n"
       "print(bgzftools.names(sys.argv[2] + '.tbi'))\n",
       site, samples.path("calls.vcf.gz")},
      work, kSlowCommandSeconds);
  EXPECT_EQ(0, ran.status) << describe(ran);
  EXPECT_EQ("chr1\t5650\trs150\tA\tC\t50\tPASS\tDP=60;NOTE=a_long_enough_info_field\n"
            "['chr1', 'chr2']\n",
            ran.out);
}

// ------------------------------------------------------------------------ cmake --install

// One installation per test process, into a prefix whose name holds a space, as a user's
// prefix may.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = makeTempDir();
    prefix = scratch + "/install root";
    installed = shell(shellQuote(CMAKE_EXE) + " --install " + shellQuote(BUILD_DIR) + " --prefix " +
                      shellQuote(prefix));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
  void SetUp() override { ASSERT_EQ(0, installed.status) << describe(installed); }

  static std::string path(const std::string& relative) { return prefix + "/" + relative; }

  static inline std::string scratch;
  static inline std::string prefix;
  static inline RunResult installed;
};

TEST_F(InstallTest, PutsEveryFileInItsPlaceAndNothingElse) {
  std::set<std::string> want = toolsFiles(MAN_DIR);
  const std::set<std::string> dev = devFiles(LIB_DIR, BUILD_TYPE_LOWER);
  want.insert(dev.begin(), dev.end());
  const std::set<std::string> python = pythonFiles(PYTHON_SITE);
  want.insert(python.begin(), python.end());
  EXPECT_EQ(want, filesUnder(prefix));
  for (const Tool& tool : kTools) {
    EXPECT_TRUE(isExecutable(path(std::string("bin/") + tool.name))) << tool.name;
  }
  // The installed headers are those of the source tree, byte for byte.
  for (const char* header : {"stream/IO.h", "stream/Utils.h", "stream/Writer.h", "stream/Status.h",
                             "posindex/PosIndex.h", "inspect/Inspect.h", "inspect/IndexEvents.h"}) {
    EXPECT_EQ(testutil::readFile(std::string(SOURCE_DIR) + header),
              testutil::readFile(path("include/bgzftools/" + fs::path(header).filename().string())))
        << header;
  }
}

TEST_F(InstallTest, InstalledToolsWorkOnRealFiles) {
  const std::string work = scratch + "/samples";
  ASSERT_TRUE(fs::create_directory(work));
  const Samples samples(work);
  ASSERT_FALSE(HasFatalFailure());
  samples.expectToolsWork(path("bin"));
  // Nothing ties the installed tools to the build tree.
  for (const Tool& tool : kTools) {
    const RunResult dynamic =
        run({"/usr/bin/readelf", "-d", path(std::string("bin/") + tool.name)});
    ASSERT_EQ(0, dynamic.status) << dynamic.err;
    EXPECT_EQ(std::string::npos, dynamic.out.find("RPATH")) << tool.name << dynamic.out;
    EXPECT_EQ(std::string::npos, dynamic.out.find("RUNPATH")) << tool.name << dynamic.out;
  }
}

TEST_F(InstallTest, ManPagesRenderWithoutWarningsAndHaveTheUsualSections) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string page = path(std::string(MAN_DIR) + "/man1/" + tool.name + ".1.gz");
    const RunResult groff = shell("zcat " + shellQuote(page) + " | groff -man -Tutf8 -ww -z");
    EXPECT_EQ(0, groff.status);
    EXPECT_EQ("", groff.err);

    const RunResult man = shell("MANWIDTH=80 man --warnings=all -l " + shellQuote(page));
    EXPECT_EQ(0, man.status);
    EXPECT_EQ("", man.err);
    for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n",
                                "\nEXIT STATUS\n", "\nSEE ALSO\n"}) {
      EXPECT_NE(std::string::npos, man.out.find(section)) << "no section" << section;
    }
    EXPECT_NE(std::string::npos, man.out.find("--version")) << man.out;
    // The footer carries the project version.
    EXPECT_NE(std::string::npos, man.out.find("bgzftools " + kVersion)) << man.out;

    // The NAME line is what whatis and apropos index: "<tool> - <what it does>".
    const RunResult name = shell("lexgrog " + shellQuote(page));
    EXPECT_EQ(0, name.status) << name.err;
    EXPECT_NE(std::string::npos, name.out.find(": \"" + std::string(tool.name) + " - "))
        << name.out;
  }
}

// One completion script under each command's name, which bash-completion loads on demand
// from the prefix's share/ (XDG_DATA_DIRS), as it would from /usr/share.
TEST_F(InstallTest, BashCompletionIsLoadedForEveryTool) {
  const std::string script = testutil::readFile(COMPLETION_SCRIPT);
  ASSERT_FALSE(script.empty());
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(script, testutil::readFile(
                          path(std::string("share/bash-completion/completions/") + tool.name)));
    const RunResult loaded = run(
        {"/bin/bash", "--norc", "--noprofile", "-c",
         "source /usr/share/bash-completion/bash_completion && XDG_DATA_DIRS=\"$1/share\" "
         "BASH_COMPLETION_USER_DIR=/nonexistent __load_completion \"$2\" && complete -p \"$2\"",
         "bash", prefix, tool.name});
    EXPECT_EQ(0, loaded.status) << describe(loaded);
    EXPECT_EQ(std::string("complete -F _bgzftools ") + tool.name + "\n", loaded.out);
  }
}

TEST_F(InstallTest, AnotherProjectFindsAndLinksTheStreamLibrary) {
  expectConsumerWorks(prefix, scratch);
}

TEST_F(InstallTest, TheExampleProgramRunsOnTheInstalledLibraries) {
  expectExampleWorks(prefix, scratch);
}

// cmake --install puts the module where the Python of the system looks under the prefix
// (/usr/local/lib/python3.X/dist-packages on Debian).
TEST_F(InstallTest, ThePythonModuleIsInstalledForThePythonOfTheSystem) {
  if (std::string(PYTHON_MODULE_FILE).empty()) GTEST_SKIP() << "no Python module in this build";
  expectPythonModuleWorks(path(PYTHON_SITE), scratch);
  // Under the usual prefix, that folder is one the Python looks in without being told.
  const RunResult onPath =
      run({PYTHON_EXECUTABLE, "-c", "import sys; print('/usr/local/' + sys.argv[1] in sys.path)",
           PYTHON_SITE});
  EXPECT_EQ("True\n", onPath.out) << describe(onPath);
}

// ------------------------------------------------------------------------ Debian packages

// Compressed with gzip -9n: maximum compression (XFL 2), no file name and no time stamp in the
// header, so that the same tree gives the same bytes.
void expectGzip9n(const std::string& path) {
  const std::string bytes = testutil::readFile(path);
  ASSERT_GE(bytes.size(), 18u) << path;
  EXPECT_EQ("\x1f\x8b\x08", bytes.substr(0, 3)) << path;
  EXPECT_EQ(0, bytes[3] & 0x08) << path << ": a file name in the header";
  EXPECT_EQ(std::string(4, '\0'), bytes.substr(4, 4)) << path << ": a time stamp in the header";
  EXPECT_EQ(2, bytes[8]) << path << ": not the maximum compression";
}

// share/doc/<package>: a machine-readable copyright file and the Debian changelog of this
// version, compressed.
void expectDebianDocuments(const std::string& root, const std::string& package) {
  const std::string doc = root + "/usr/share/doc/" + package + "/";
  const std::string copyright = testutil::readFile(doc + "copyright");
  EXPECT_EQ(0u, copyright.find("Format: https://www.debian.org/doc/packaging-manuals/"
                               "copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(std::string::npos, copyright.find("\nFiles: *\nCopyright: ")) << copyright;
  EXPECT_NE(std::string::npos, copyright.find("\nLicense: ")) << copyright;
  expectGzip9n(doc + "changelog.Debian.gz");
  const RunResult changelog = shell("zcat " + shellQuote(doc + "changelog.Debian.gz"));
  EXPECT_EQ(0u, changelog.out.find("bgzftools (" + kDebVersion + ") ")) << changelog.out;
}

// Makes one component's package with CPack in a scratch folder. CPACK_CMAKE_GENERATOR is set
// to one that has no pre-install build step: the tree is built already, and a build started
// from inside the test run could relink programs that other tests are running.
class DebianPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch = makeTempDir(); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  // The path of the .deb of `component`, or "" after a failure.
  std::string makePackage(const std::string& component) {
    const std::string out = scratch + "/packages-" + component;
    const RunResult made =
        shell(shellQuote(CPACK_EXE) + " --config " +
              shellQuote(std::string(BUILD_DIR) + "/CPackConfig.cmake") + " -B " + shellQuote(out) +
              " -D CPACK_CMAKE_GENERATOR=Ninja" + " -D CPACK_COMPONENTS_ALL=" + component);
    EXPECT_EQ(0, made.status) << describe(made);
    std::vector<std::string> debs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".deb") debs.push_back(it->path().string());
    }
    EXPECT_EQ(1u, debs.size()) << made.out;
    return debs.size() == 1 ? debs[0] : "";
  }

  static std::string field(const std::string& deb, const std::string& name) {
    const RunResult r = shell("dpkg-deb -f " + shellQuote(deb) + " " + name);
    EXPECT_EQ(0, r.status) << r.err;
    std::string value = r.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  // The package names in a Depends field, without versions.
  static std::set<std::string> dependencies(const std::string& deb) {
    std::set<std::string> names;
    std::stringstream list(field(deb, "Depends"));
    std::string item;
    while (std::getline(list, item, ',')) {
      const size_t begin = item.find_first_not_of(' ');
      if (begin == std::string::npos) continue;
      const size_t end = item.find_first_of(" (", begin);
      names.insert(item.substr(begin, end == std::string::npos ? end : end - begin));
    }
    return names;
  }

  // Unpacks `deb` into `root` as dpkg would install it, without touching the system.
  static void unpack(const std::string& deb, const std::string& root) {
    const RunResult r = shell("dpkg -x " + shellQuote(deb) + " " + shellQuote(root));
    ASSERT_EQ(0, r.status) << describe(r);
  }

  // The Debian architecture of the packages: the build's target, arm64 in a cross build.
  static std::string architecture() {
    const std::string target = LIBRARY_ARCHITECTURE;
    const RunResult r = shell(target.empty() ? "dpkg --print-architecture"
                                             : "dpkg-architecture -t" + target +
                                                   " -qDEB_HOST_ARCH 2>/dev/null");
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string scratch;
};

TEST_F(DebianPackageTest, ToolsPackageNamesItsRuntimeLibrariesAndRunsUnpacked) {
  const std::string deb = makePackage("tools");
  ASSERT_FALSE(deb.empty());
  EXPECT_EQ("bgzftools_" + kDebVersion + "_" + architecture() + ".deb",
            fs::path(deb).filename().string());
  EXPECT_EQ("bgzftools", field(deb, "Package"));
  EXPECT_EQ(kVersion + "-1", field(deb, "Version"));
  EXPECT_EQ(kDebVersion, field(deb, "Version"));
  EXPECT_EQ("science", field(deb, "Section"));
  EXPECT_EQ("optional", field(deb, "Priority"));
  EXPECT_EQ(architecture(), field(deb, "Architecture"));
  const std::set<std::string> depends = dependencies(deb);
  for (const char* runtime : {"libhts3", "zlib1g", "libbz2-1.0", "libc6"}) {
    EXPECT_EQ(1u, depends.count(runtime)) << runtime << " missing from " << field(deb, "Depends");
  }
  // The tools carry the few pieces of the C++ runtime they use (not under the sanitizers, whose
  // runtime wants the shared one).
  EXPECT_EQ(testutil::kSanitized ? 1u : 0u, depends.count("libstdc++6")) << field(deb, "Depends");
  for (const std::string& name : depends) {
    EXPECT_EQ(std::string::npos, name.find("-dev")) << "a runtime package needs " << name;
  }

  // Installed as dpkg would install it, the tools run against the system's libraries.
  const std::string root = scratch + "/root";
  unpack(deb, root);
  ASSERT_FALSE(HasFatalFailure());

  std::set<std::string> want;
  for (const std::string& file : toolsFiles("share/man")) want.insert("usr/" + file);
  EXPECT_EQ(want, filesUnder(root));
  expectDebianDocuments(root, "bgzftools");
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    // Stripped: no symbol table, no debug sections (the build tree keeps them).
    const RunResult sections =
        run({"/usr/bin/readelf", "-S", "-W", root + "/usr/bin/" + tool.name});
    ASSERT_EQ(0, sections.status) << sections.err;
    for (const char* section : {" .symtab ", " .debug_info ", " .comment "}) {
      EXPECT_EQ(std::string::npos, sections.out.find(section)) << section;
    }
    expectGzip9n(root + "/usr/share/man/man1/" + tool.name + ".1.gz");
  }

  const Samples samples(scratch);
  ASSERT_FALSE(HasFatalFailure());
  samples.expectToolsWork(root + "/usr/bin");
}

TEST_F(DebianPackageTest, DevelopmentPackageBuildsAnotherProject) {
  const std::string deb = makePackage("dev");
  ASSERT_FALSE(deb.empty());
  EXPECT_EQ("libbgzftools-dev", field(deb, "Package"));
  EXPECT_EQ(kDebVersion, field(deb, "Version"));
  EXPECT_EQ("libdevel", field(deb, "Section"));
  const std::set<std::string> depends = dependencies(deb);
  for (const char* build : {"libhts-dev", "zlib1g-dev", "libbz2-dev", "pkg-config"}) {
    EXPECT_EQ(1u, depends.count(build)) << build << " missing from " << field(deb, "Depends");
  }
  const std::string root = scratch + "/root";
  unpack(deb, root);
  ASSERT_FALSE(HasFatalFailure());
  // The library in the multiarch folder, as Debian keeps libraries.
  const RunResult multiarch = shell("dpkg-architecture -qDEB_HOST_MULTIARCH -a" + architecture());
  ASSERT_EQ(0, multiarch.status) << multiarch.err;
  const std::string libDir = "lib/" + multiarch.out.substr(0, multiarch.out.find('\n'));
  std::set<std::string> want;
  for (const std::string& file : devFiles(libDir, BUILD_TYPE_LOWER)) want.insert("usr/" + file);
  EXPECT_EQ(want, filesUnder(root));
  expectDebianDocuments(root, "libbgzftools-dev");
  // The package's CMake files find their libraries wherever the files are unpacked.
  expectConsumerWorks(root + "/usr", scratch);
  expectExampleWorks(root + "/usr", scratch);
}

TEST_F(DebianPackageTest, PythonPackageImportsUnpacked) {
  if (std::string(PYTHON_MODULE_FILE).empty()) GTEST_SKIP() << "no Python module in this build";
  const std::string deb = makePackage("python");
  ASSERT_FALSE(deb.empty());
  EXPECT_EQ("python3-bgzftools_" + kDebVersion + "_" + architecture() + ".deb",
            fs::path(deb).filename().string());
  EXPECT_EQ("python", field(deb, "Section"));
  const std::set<std::string> depends = dependencies(deb);
  for (const char* runtime : {"python3", "libhts3", "libc6"}) {
    EXPECT_EQ(1u, depends.count(runtime)) << runtime << " missing from " << field(deb, "Depends");
  }
  const std::string root = scratch + "/root";
  unpack(deb, root);
  ASSERT_FALSE(HasFatalFailure());
  // Debian's folder of modules for every Python 3.
  std::set<std::string> want;
  for (const std::string& file : pythonFiles("lib/python3/dist-packages")) want.insert("usr/" + file);
  EXPECT_EQ(want, filesUnder(root));
  expectDebianDocuments(root, "python3-bgzftools");
  expectPythonModuleWorks(root + "/usr/lib/python3/dist-packages", scratch);
}

// lintian, with Debian's default profile: no error and no warning in any package (the one
// tag that the packages override, with its reason, is for uploads to Debian).
TEST_F(DebianPackageTest, PackagesPassLintian) {
  const std::string tools = makePackage("tools");
  const std::string dev = makePackage("dev");
  ASSERT_FALSE(tools.empty() || dev.empty());
  std::set<std::string> packages = {"bgzftools", "libbgzftools-dev"};
  std::string python;
  if (!std::string(PYTHON_MODULE_FILE).empty()) {
    python = makePackage("python");
    ASSERT_FALSE(python.empty());
    packages.insert("python3-bgzftools");
  }
  // One run for both; the overridden tags are listed too ("O: "), which shows that lintian
  // did read both packages: a package that it could not read would give no line at all.
  const RunResult checked = shell("lintian --tag-display-limit 0 --show-overrides " +
                                  shellQuote(tools) + " " + shellQuote(dev) +
                                  (python.empty() ? "" : " " + shellQuote(python)));
  EXPECT_EQ(0, checked.status) << describe(checked);
  std::stringstream report(checked.out);
  std::set<std::string> overridden;
  for (std::string line; std::getline(report, line);) {
    EXPECT_NE(0u, line.rfind("E: ", 0)) << line;
    EXPECT_NE(0u, line.rfind("W: ", 0)) << line;
    if (line.rfind("O: ", 0) == 0) overridden.insert(line.substr(3, line.find(':', 3) - 3));
  }
  EXPECT_EQ(packages, overridden) << checked.out;
}

// ------------------------------------------------------------------------ bash completion

// What the completion function offers for a command line whose last word is being completed,
// sorted; run in a folder with a few files.
TEST(BashCompletionTest, OffersEachToolsOptionsAndFileNames) {
  const std::string dir = makeTempDir();
  for (const char* name : {"sample.vcf.gz", "sample.vcf.gz.tbi", "space name.csi", "-odd.idx",
                           "out.txt"}) {
    testutil::writeFile(dir + "/" + name, "x");
  }
  ASSERT_TRUE(fs::create_directory(dir + "/sub"));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // Sorted as the replies are below (as text: "10" before "2" on a machine of ten or more).
  std::vector<std::string> counts;
  for (long i = 0; i <= cpus; ++i) counts.push_back(std::to_string(i));
  std::sort(counts.begin(), counts.end());
  std::string threads;
  for (const std::string& n : counts) threads += n + "\n";
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::string offered;             // sorted, one per line
  };
  const std::string samples = "sample.vcf.gz\nsample.vcf.gz.tbi\n";
  const Case cases[] = {
      // The inspectors' options, the new questions among them.
      {{"csi2-dump", "--n"}, "--names\n"},
      {{"csi1-dump", "--s"}, "--stats\n"},
      {{"tbi-dump", "--j"}, "--json\n"},
      {{"tbi-dump", "--d"}, "--data\n"},
      {{"tbi-dump", "--p"}, "--plot\n--progress\n"},
      {{"csi1-dump", "--r"}, "--ref\n"},
      {{"tbi-dump", "--plot", "o"}, "out.txt\n"},
      {{"tbi-dump", "--ref", "s"}, ""},
      {{"csi2-dump", "--c"}, "--check\n"},
      {{"tbi-dump", "-h"}, "-h\n"},
      {{"tbi-dump", "--v"}, "--version\n"},
      // Options that take a file, and the operands.
      {{"csi1-dump", "--check", "sam"}, samples},
      {{"tbi-dump", "--data", "sa"}, samples},
      {{"tbi-dump", "sp"}, "space name.csi\n"},
      {{"tbi-dump", "s"}, samples + "space name.csi\nsub\n"},
      {{"tbi-dump", "--bogus"}, ""},
      {{"tbi-dump", "--", "-"}, "-odd.idx\n"},
      // posidx-make: --check takes no value, -@ a thread count.
      {{"posidx-make", "--c"}, "--check\n"},
      {{"posidx-make", "--t"}, "--threads\n"},
      {{"posidx-make", "--check", "sample.vcf"}, samples},
      {{"posidx-make", "-@", ""}, threads},
      {{"posidx-make", "sample.vcf.gz", "o"}, "out.txt\n"},
      // posidx-seek: -R takes a file; after the two files come queries.
      {{"posidx-seek", "--re"}, "--records\n--regions-file\n"},
      {{"posidx-seek", "-R", "o"}, "out.txt\n"},
      {{"posidx-seek", "--threads", "0"}, "0\n"},
      {{"posidx-seek", "-r", "sample.vcf.g"}, "sample.vcf.gz\nsample.vcf.gz.tbi\n"},
      {{"posidx-seek", "sample.vcf.gz", "x.idx", "chr1:"}, ""},
      // posidx-print: -o takes a file.
      {{"posidx-print", "--o"}, "--output\n"},
      {{"posidx-print", "-o", "ou"}, "out.txt\n"},
      {{"posidx-print", "--", "-o"}, "-odd.idx\n"},
      // Any path that names the command.
      {{"/usr/bin/tbi-dump", "--st"}, "--stats\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& w : c.words) label += "'" + w + "' ";
    SCOPED_TRACE(label);
    std::vector<std::string> argv = {
        "/bin/bash", "--norc", "--noprofile", "-c",
        "source \"$1\" || exit 2; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
        "_bgzftools; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort",
        "bash", COMPLETION_SCRIPT};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const RunResult r = run(argv, dir);
    EXPECT_EQ(0, r.status) << r.err;
    // An empty reply prints one empty line.
    EXPECT_EQ(c.offered.empty() ? "\n" : c.offered, r.out);
  }
  // Sourcing the script registers the function for all six commands.
  const RunResult registered =
      run({"/bin/bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p", "bash",
           COMPLETION_SCRIPT});
  EXPECT_EQ(0, registered.status) << registered.err;
  for (const Tool& tool : kTools) {
    EXPECT_NE(std::string::npos,
              registered.out.find(std::string("complete -F _bgzftools ") + tool.name + "\n"))
        << registered.out;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// ------------------------------------------------------------------------ command lines

// -h, --help and --version as the only argument, and the wrong calls next to them. Where the
// tools already define a call (an inspector given no index reports it through the stream
// library; extra arguments are ignored; posidx-print's argument is always the index), the
// table pins that down too.
TEST(CommandLineTest, EveryToolAnswersHelpVersionAndWrongCalls) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or the start when `outIsPrefix`
    bool outIsPrefix;
    std::string err;  // the start of standard error
  };
  std::vector<Case> cases;
  for (const Tool& tool : kTools) {
    const std::string usage = std::string("Usage: ") + tool.name + " ";
    cases.push_back({tool.name, {"-h"}, 0, usage, true, ""});
    cases.push_back({tool.name, {"--help"}, 0, usage, true, ""});
    cases.push_back({tool.name, {"--version"}, 0, tool.name + (" " + kVersion) + "\n", false, ""});
    // Every tool reads its options the same way: anywhere before "--", and an unknown one is an
    // error with the usage.
    cases.push_back(
        {tool.name, {"--version", "x"}, 0, tool.name + (" " + kVersion) + "\n", false, ""});
    cases.push_back({tool.name,
                     {"--bogus", "x"},
                     1,
                     "",
                     false,
                     tool.name + std::string(": unknown option '--bogus'\n") + usage});
  }
  for (const char* inspector : {"csi2-dump", "csi1-dump", "tbi-dump"}) {
    cases.push_back({inspector, {}, 1, "", false, "Empty file name.\nCanont open file \n"});
    // After "--", a name that starts with '-' is the index.
    cases.push_back(
        {inspector, {"--", "--version"}, 1, "", false, "ERROR: Cannot open file --version\n"});
  }
  const std::vector<std::vector<std::string>> makeWrong = {
      {}, {"-x"}, {"-@", "many", "in.vcf.gz"}, {"--check"}};
  for (const auto& args : makeWrong) {
    cases.push_back({"posidx-make", args, 1, "", false, ""});
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"a.vcf.gz"}, {"a.vcf.gz", "a.idx"}, {"-r"}}) {
    cases.push_back({"posidx-seek", args, 1, "", false, "Usage: posidx-seek "});
  }
  cases.push_back({"posidx-print", {}, 1, "", false, "Usage: posidx-print "});
  cases.push_back({"posidx-print",
                   {"--", "--version"},
                   1,
                   "",
                   false,
                   "posidx-print: cannot open --version: No such file or directory\n"});

  const std::string dir = makeTempDir();
  std::string helpOf[std::size(kTools)];
  for (const Case& c : cases) {
    const Tool* tool = std::find_if(std::begin(kTools), std::end(kTools),
                                    [&](const Tool& t) { return c.tool == std::string(t.name); });
    ASSERT_NE(std::end(kTools), tool);
    std::vector<std::string> argv = {tool->built};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label = c.tool;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);

    const RunResult r = run(argv, dir);
    EXPECT_EQ(c.status, r.status);
    if (c.outIsPrefix) {
      EXPECT_EQ(0u, r.out.find(c.out)) << r.out;
    } else {
      EXPECT_EQ(c.out, r.out);
    }
    EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    if (c.status == 0) {
      EXPECT_EQ("", r.err);
    }
    // A wrong call of a position index tool shows its usage line.
    if (c.status != 0 && std::string(c.tool) == "posidx-make") {
      EXPECT_NE(std::string::npos, r.err.find("Usage: posidx-make ")) << r.err;
    }

    if (c.args.size() == 1 && (c.args[0] == "-h" || c.args[0] == "--help")) {
      // The help says what the tool does, its output and its exit statuses, and -h is --help.
      EXPECT_NE(std::string::npos, r.out.find("\nOutput:\n")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("\nExit status:\n  0  ")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("\n  1  ")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("--version")) << r.out;
      std::string& first = helpOf[tool - std::begin(kTools)];
      if (first.empty()) {
        first = r.out;
      } else {
        EXPECT_EQ(first, r.out);
      }
    }
  }
  // Nothing was written by any of these calls.
  EXPECT_TRUE(filesUnder(dir).empty());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(CommandLineTest, HelpAndVersionFailWhenStandardOutputCannotBeWritten) {
  for (const Tool& tool : kTools) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(tool.name) + " " + option);
      const RunResult r =
          run({"/bin/sh", "-c", shellQuote(tool.built) + " " + option + " >/dev/full"});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(std::string(tool.name) + ": cannot write the output\n", r.err);
    }
  }
}

}  // namespace
