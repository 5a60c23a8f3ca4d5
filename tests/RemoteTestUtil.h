// The loopback servers of the remote tests (tests/remote/, started and stopped by a CTest
// fixture) as the tests reach them: the served files, the servers' ports, the settings of every
// tool run, and the requests that lighttpd's log lists.
#ifndef BGZFTOOLS_TESTS_REMOTETESTUTIL_H_
#define BGZFTOOLS_TESTS_REMOTETESTUTIL_H_

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace remotetest {

using testutil::readFile;
using testutil::RunResult;
using testutil::splitLines;

// Written by tests/remote/start.sh: the served files, the certificate and the servers' ports.
inline const std::string kState = REMOTE_STATE_DIR;
inline const std::string kWww = kState + "www/";
inline const std::string kCertificate = kState + "tls/cert.pem";
// Every file of kWww is also an object of this bucket (tests/remote/servers.py).
inline const std::string kBucket = "bgzftools-test";
// s3rver's account. Of a signature of version 4 (htslib's) it checks the key id alone, so a
// wrong key id stands for wrong credentials.
inline const char* const kS3KeyId = "S3RVER";
inline const char* const kS3Secret = "S3RVER";

inline constexpr unsigned kRunTimeout = 30;      // seconds for one tool run against a live server
inline constexpr unsigned kRefusedTimeout = 10;  // ... and against a port where nobody listens

inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
                     unsigned timeout = kRunTimeout) {
  return testutil::run(argv, cwd, timeout);
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The data lines of the served VCF, and the position (second column) of a line.
inline std::vector<std::string> sampleDataLines() {
  std::vector<std::string> data;
  for (const std::string& line : splitLines(readFile(kWww + "sample.vcf"))) {
    if (!line.empty() && line[0] != '#') data.push_back(line);
  }
  return data;
}

// "CHROM:POS" of a VCF line: the lookup that finds it.
inline std::string queryOf(const std::string& line) {
  const size_t tab = line.find('\t');
  return line.substr(0, tab) + ":" + line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
}

// The names in a folder, without "." and "..".
inline std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// Our message must end standard error; anything before it must be htslib's own log lines
// ("[E::function] ..."), which the library writes for some failures of its network layer.
inline void expectMessageLast(const std::string& err, const std::string& message) {
  EXPECT_TRUE(endsWith(err, message)) << "stderr: " << err;
  for (const std::string& line :
       splitLines(err.substr(0, err.size() - std::min(err.size(), message.size())))) {
    EXPECT_TRUE(line.rfind("[E::", 0) == 0 || line.rfind("[W::", 0) == 0)
        << "unexpected line on stderr: " << line;
  }
}

// Sets an environment variable for the tools run while the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    if (const char* old = std::getenv(name)) saved = old;
    hadValue = std::getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (hadValue) {
      setenv(name, saved.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // The variable's value before, followed by `sep`, or nothing when it was unset.
  static std::string prefix(const char* name, const char* sep) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) + sep : std::string();
  }

 private:
  const char* name;
  std::string saved;
  bool hadValue = false;
};

// Under the sanitizer build, tools that read a cut transfer through BGZF leak the handle by no
// fault of theirs (see the suppression file); this applies its one rule to those runs only.
// Without the sanitizer the variables are not looked at.
class CutTransferLeakRule {
 public:
  CutTransferLeakRule()
      : asan("ASAN_OPTIONS", ScopedEnv::prefix("ASAN_OPTIONS", ":") + "fast_unwind_on_malloc=0"),
        lsan("LSAN_OPTIONS", ScopedEnv::prefix("LSAN_OPTIONS", ":") +
                                 "print_suppressions=0:suppressions=" LSAN_CUT_SUPPRESSIONS) {}

 private:
  ScopedEnv asan;  // full allocation stacks, through htslib's frames, for the rule to match
  ScopedEnv lsan;
};

enum class Scheme {
  kHttp,     // lighttpd
  kHttps,    // lighttpd with TLS
  kFtp,      // pyftpdlib
  kS3Http,   // s3rver: s3+http://BUCKET/KEY
  kS3,       // s3rver with TLS: s3://BUCKET/KEY (HTTPS to HTS_S3_HOST)
  kS3Https,  // s3rver with TLS: s3+https://BUCKET/KEY
};

inline const char* schemeName(Scheme s) {
  switch (s) {
    case Scheme::kHttp:
      return "http";
    case Scheme::kHttps:
      return "https";
    case Scheme::kFtp:
      return "ftp";
    case Scheme::kS3Http:
      return "s3+http";
    case Scheme::kS3:
      return "s3";
    case Scheme::kS3Https:
      return "s3+https";
  }
  return "?";
}

inline bool isS3(Scheme s) {
  return s == Scheme::kS3Http || s == Scheme::kS3 || s == Scheme::kS3Https;
}
inline bool isTls(Scheme s) {
  return s == Scheme::kHttps || s == Scheme::kS3 || s == Scheme::kS3Https;
}

// Names the cases by their scheme, in gtest's output and in CTest's test names.
inline void PrintTo(Scheme s, std::ostream* os) { *os << schemeName(s); }

inline std::string testNameOf(const ::testing::TestParamInfo<Scheme>& info) {
  std::string name = schemeName(info.param);
  std::replace(name.begin(), name.end(), '+', '_');
  return name;
}

// The servers' ports and the settings of every tool run: the loopback servers are reached
// directly, whatever proxy the environment names; the certificate of this run is trusted; and
// S3 addresses go to the S3 server of `scheme` with its credentials, whatever AWS settings or
// ~/.s3cfg the machine has.
class RemoteBase : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    setenv("CURL_CA_BUNDLE", kCertificate.c_str(), 1);
    for (const char* name : {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE",
                             "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "HTS_S3_S3CFG",
                             "HTS_S3_V2", "HTS_S3_PART_SIZE", "AWS_DEFAULT_REGION"}) {
      unsetenv(name);
    }
    setenv("AWS_ACCESS_KEY_ID", kS3KeyId, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kS3Secret, 1);
    // The bucket in the path: a bucket name in the host would be looked up in the DNS.
    setenv("HTS_S3_ADDRESS_STYLE", "path", 1);
    std::ifstream in(kState + "ports");
    std::string name;
    int port;
    while (in >> name >> port) ports[name] = port;
    for (const char* server : {"http", "https", "ftp", "cut", "s3", "s3s"}) {
      ASSERT_TRUE(ports.count(server))
          << "the test servers are not running (no " << server << " in " << kState
          << "ports): run these tests through ctest, whose fixture remote_servers starts them, "
             "or start them with tests/remote/start.sh";
    }
    // Never a real endpoint: without HTS_S3_HOST an S3 address would go to the cloud.
    setenv("HTS_S3_HOST", ("127.0.0.1:" + std::to_string(s3Port())).c_str(), 1);
  }

  std::string scheme() const { return schemeName(GetParam()); }
  // The S3 server for this scheme: plain or TLS.
  int s3Port() const { return ports.at(isTls(GetParam()) ? "s3s" : "s3"); }
  // The server that a host:port address of this scheme names.
  int port() const {
    switch (GetParam()) {
      case Scheme::kHttp:
        return ports.at("http");
      case Scheme::kHttps:
        return ports.at("https");
      case Scheme::kFtp:
        return ports.at("ftp");
      default:
        return s3Port();
    }
  }
  std::string base(int port) const {
    return scheme() + "://127.0.0.1:" + std::to_string(port) + "/";
  }
  // The served file `name`.
  std::string url(const std::string& name) const {
    return isS3(GetParam()) ? scheme() + "://" + kBucket + "/" + name : base(port()) + name;
  }

  std::map<std::string, int> ports;
};

// How many requests for the files `names` lighttpd's access log lists. The log is written out
// about once a second, later under load: wait until `atLeast` requests show and the count holds
// still.
inline size_t lighttpdRequests(const std::vector<std::string>& names, size_t atLeast) {
  auto count = [&names] {
    size_t n = 0;
    for (const std::string& line : splitLines(readFile(kState + "http-access.log"))) {
      for (const std::string& name : names) {
        if (line.find("\"GET /" + name + " ") != std::string::npos) ++n;
      }
    }
    return n;
  };
  size_t last = count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t now = count();
    if (now >= atLeast && now == last) break;
    last = now;
  }
  return last;
}

inline size_t lighttpdRequests(const std::string& name, size_t atLeast) {
  return lighttpdRequests(std::vector<std::string>{name}, atLeast);
}

}  // namespace remotetest

#endif  // BGZFTOOLS_TESTS_REMOTETESTUTIL_H_
