// OutputFile: a file that a tool writes whole or not at all (posidx-print -o, the inspectors'
// --plot): a regular file, or none yet, is written through a temporary file beside it that is
// renamed over it only at the end, so that a failed or interrupted run leaves what was there.
#ifndef BGZFTOOLS_CLI_OUTPUTFILE_H_
#define BGZFTOOLS_CLI_OUTPUTFILE_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace output_file {

// The temporary file that must not outlive a failed or interrupted run. The handler only
// unlinks it, which is safe inside a signal handler.
inline char gTempPath[PATH_MAX + 16];
inline volatile sig_atomic_t gTempLive = 0;

inline void removeTempOnSignal(int sig) {
  if (gTempLive) unlink(gTempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace output_file

// A file-size limit should end in a message and a clean failure, not in a killed process that
// leaves its temporary file behind; neither should the usual interruptions, nor a reader of the
// file or of standard error that has gone (SIGPIPE). Call before OutputFile::open().
inline void removeOutputFileOnSignals() {
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current;
    // A signal that the caller chose to ignore stays ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      signal(sig, output_file::removeTempOnSignal);
    }
  }
}

// The file a tool's option names. A symbolic link is followed, so that the link stays. Anything
// else that exists (a pipe, a device) cannot be replaced by a rename and is written directly.
// Every failure is one line "<tool>: cannot write <name>: <cause>", naming the file as it was
// given. One at a time per process (the signal handler knows one temporary file).
class OutputFile {
 public:
  OutputFile(const char* tool, const char* name) : tool_(tool), name_(name), target_(name) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { abandon(); }

  int fd() const { return fd_; }

  // False after printing the cause.
  bool open() {
    using output_file::gTempLive;
    using output_file::gTempPath;
    if (target_.empty()) {
      errno = ENOENT;
      return fail();
    }
    struct stat st;
    if (stat(target_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return fail();
      }
      if (!S_ISREG(st.st_mode)) {
        direct_ = true;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return fd_ >= 0 || fail();
      }
      if (char* real = realpath(target_.c_str(), nullptr)) {
        target_ = real;
        std::free(real);
      }
    }
    const std::string pattern = target_ + ".XXXXXX";
    if (pattern.size() >= sizeof gTempPath) {
      errno = ENAMETOOLONG;
      return fail();
    }
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);
    gTempLive = 1;
    fd_ = mkstemp(gTempPath);
    if (fd_ < 0) {
      gTempLive = 0;
      return fail();
    }
    return true;
  }

  // After the whole content was written: gives the file its mode, puts it on disk, closes it
  // and renames it over the target. False after printing the cause.
  bool commit() {
    if (!direct_) {
      // On disk before it gets the name: after a crash the name must not lead to a cut file.
      if (!takeOverMode() || !synced()) return fail();
    }
    const int closing = fd_;
    fd_ = -1;
    if (::close(closing) != 0) return fail();
    if (direct_) return true;
    if (rename(output_file::gTempPath, target_.c_str()) != 0) return fail();
    output_file::gTempLive = 0;
    return true;
  }

  // After a write failure (errno says why); also closes and removes the temporary file.
  bool fail() {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", tool_, name_, std::strerror(errno));
    abandon();
    return false;
  }

 private:
  // Closes and removes the temporary file; does nothing after commit() or a second time.
  void abandon() {
    const int cause = errno;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (output_file::gTempLive) {
      unlink(output_file::gTempPath);
      output_file::gTempLive = 0;
    }
    errno = cause;
  }

  // A replaced file passes on its permissions; a new one gets what the umask leaves of 0666,
  // as any file a shell redirection makes. The set-id bits go with another owner or group.
  bool takeOverMode() {
    struct stat old;
    if (stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
      const mode_t mask = umask(0);
      umask(mask);
      return fchmod(fd_, 0666 & ~mask) == 0;
    }
    struct stat made;
    if (fstat(fd_, &made) != 0) return false;
    mode_t mode = old.st_mode & 07777;
    if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    return fchmod(fd_, mode) == 0;
  }

  bool synced() const {
    while (fsync(fd_) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  const char* tool_;
  const char* name_;
  std::string target_;
  bool direct_ = false;
  int fd_ = -1;
};

// Writes all of [p, p + n) to `fd`; false on failure, with errno saying why.
inline bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

#endif  // BGZFTOOLS_CLI_OUTPUTFILE_H_
