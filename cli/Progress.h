// Progress: how far a scan of a whole data file has come, on standard error, for a person who
// watches it. On a terminal the line is redrawn in place four times a second and cleared when
// the work ends, so that the messages after it stand alone; with --progress and no terminal
// (a log), a line is written every few seconds instead. Without a terminal and unasked, nothing
// is shown and no thread is started: the output stays as it always was.
//
// The scan only stores where it stands (two relaxed atomic stores per block); a thread of its
// own draws, so that a stalled disk or network shows as a falling rate, not a frozen line.
#ifndef BGZFTOOLS_CLI_PROGRESS_H_
#define BGZFTOOLS_CLI_PROGRESS_H_

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "LocalFile.h"

class Progress {
 public:
  enum class Mode { kAuto, kOn, kOff };  // kAuto: only when standard error is a terminal

  // `unit` names what update() counts ("lines", "records"); `name` is the input as given.
  Progress(const char* tool, std::string name, const char* unit, Mode mode)
      : tool_(tool), name_(std::move(name)), unit_(unit), mode_(mode) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { finish(); }

  // Starts showing, `total` compressed bytes being the whole input (-1 when unknown: a pipe,
  // standard input, an address).
  void start(int64_t total) {
    terminal_ = isatty(STDERR_FILENO) != 0;
    if (mode_ == Mode::kOff || (mode_ == Mode::kAuto && !terminal_)) return;
    total_ = total;
    begin_ = Clock::now();
    samples_[0] = {0, 0};  // the start: the first rate is the one since then
    sampleCount_ = 1;
    running_ = true;
    if (terminal_) {
      draw(begin_);  // at once: a long wait for the first block shows too
      current() = this;
    }
    try {
      thread_ = std::thread(&Progress::run, this);
    } catch (const std::system_error&) {
      running_ = false;  // no thread to be had: the work goes on without the line
    }
  }

  // Where the scan stands: compressed bytes read so far and units done.
  void update(int64_t bytes, uint64_t units) {
    bytes_.store(bytes, std::memory_order_relaxed);
    units_.store(units, std::memory_order_relaxed);
    if (paused_.load(std::memory_order_relaxed)) paused_.store(false, std::memory_order_relaxed);
  }

  // Clears the line before the scan prints a message; the next update() brings it back.
  void pause() {
    if (!running_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    paused_.store(true, std::memory_order_relaxed);
    clearLine();
  }

  // Stops the thread and clears the line: whatever is printed next stands alone.
  void finish() {
    if (thread_.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    if (running_) {
      const std::lock_guard<std::mutex> lock(mutex_);
      clearLine();
      running_ = false;
    }
    if (current() == this) current() = nullptr;
  }

  // Clears the line of the Progress on show, if any, before a message from code that does not
  // know it (an output file that fails mid-scan).
  static void pauseCurrent() {
    if (current() != nullptr) current()->pause();
  }

  // For a signal handler that ends the process: clears the line with async-signal-safe calls.
  static void clearForSignal() {
    if (drawn() != 0) (void)!write(STDERR_FILENO, "\r\033[K", 4);
  }

  // The size of a local regular file; -1 for anything else ("-", an address, a FIFO).
  static int64_t sizeOf(const char* path) {
    struct stat st;
    return statLocalFile(path, &st) ? static_cast<int64_t>(st.st_size) : -1;
  }

  // The line for these figures, at most `width` columns when `width` > 0. `rate` in bytes per
  // second over the last seconds (< 0: not measured yet).
  static std::string frame(const std::string& tool, const std::string& name, const char* unit,
                           int64_t bytes, int64_t total, uint64_t units, double rate,
                           double averageRate, int width) {
    std::string figures;
    if (total > 0) {
      const int64_t shown = bytes < total ? bytes : total;
      figures = std::to_string(static_cast<int>(100.0 * static_cast<double>(shown) /
                                                static_cast<double>(total))) +
                "% (" + size(bytes) + " of " + size(total) + ")";
    } else {
      figures = size(bytes);
    }
    figures += ", " + std::to_string(units) + " " + unit;
    if (rate >= 0) figures += ", " + size(static_cast<int64_t>(rate)) + "/s";
    if (total > 0 && averageRate > 0 && bytes < total) {
      figures += ", " + duration(static_cast<double>(total - bytes) / averageRate) + " left";
    }
    std::string shownName = name;
    const size_t fixed = tool.size() + 2 + 2 + figures.size();
    if (width > 0 && fixed + shownName.size() > static_cast<size_t>(width)) {
      // The figures matter more than the whole path: keep the end of the name.
      const size_t room =
          static_cast<size_t>(width) > fixed + 3 ? static_cast<size_t>(width) - fixed - 3 : 0;
      shownName = "..." + shownName.substr(shownName.size() - std::min(room, shownName.size()));
    }
    std::string line = tool + ": " + shownName + ": " + figures;
    if (width > 0 && line.size() > static_cast<size_t>(width)) line.resize(static_cast<size_t>(width));
    return line;
  }

  // 1023 B, 1.0 KiB, 15.3 MiB, 2.0 GiB, ...
  static std::string size(int64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes < 0 ? 0 : bytes);
    int u = 0;
    while (value >= 1024 && u < 5) {
      value /= 1024;
      ++u;
    }
    char text[32];
    if (u == 0) {
      std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(value));
    } else {
      std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[u]);
    }
    return text;
  }

  // 0:09, 12:34, 1:02:03.
  static std::string duration(double seconds) {
    const long long s = seconds < 0 ? 0 : seconds > 359999999 ? 359999999 : static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
      std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTerminalEvery = std::chrono::milliseconds(250);
  static constexpr auto kLogEvery = std::chrono::seconds(5);
  static constexpr int kWindow = 12;  // samples of the rate: the last 3 s on a terminal

  static Progress*& current() {
    static Progress* shown = nullptr;
    return shown;
  }
  // Whether a line stands on the terminal (one Progress shows at a time; read by a signal
  // handler too).
  static volatile sig_atomic_t& drawn() {
    static volatile sig_atomic_t standing = 0;
    return standing;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto every = terminal_ ? std::chrono::duration_cast<Clock::duration>(kTerminalEvery)
                                 : std::chrono::duration_cast<Clock::duration>(kLogEvery);
    auto next = begin_ + every;
    while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
      const auto now = Clock::now();
      if (!paused_.load(std::memory_order_relaxed)) draw(now);
      next += every;
      if (next < now) next = now + every;
    }
  }

  // Called with the mutex held, or before the thread starts.
  void draw(Clock::time_point now) {
    const int64_t bytes = bytes_.load(std::memory_order_relaxed);
    const uint64_t units = units_.load(std::memory_order_relaxed);
    const double elapsed = std::chrono::duration<double>(now - begin_).count();
    // The recent rate, over the samples kept; the average one for the time left.
    const Sample oldest = samples_[sampleCount_ > kWindow - 1 ? (sampleCount_ + 1) % kWindow : 0];
    samples_[sampleCount_ % kWindow] = {elapsed, bytes};
    ++sampleCount_;
    const double span = elapsed - oldest.elapsed;
    const double rate = span > 0.2 ? static_cast<double>(bytes - oldest.bytes) / span : -1;
    const double average = elapsed > 0.2 ? static_cast<double>(bytes) / elapsed : -1;
    int width = 0;
    if (terminal_) {
      winsize ws{};
      if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) width = ws.ws_col - 1;
    }
    std::string line = frame(tool_, name_, unit_, bytes, total_, units, rate, average, width);
    line = terminal_ ? "\r\033[K" + line : line + "\n";
    // One write per frame; a failed one only loses the frame.
    (void)!write(STDERR_FILENO, line.data(), line.size());
    if (terminal_) drawn() = 1;
  }

  void clearLine() {
    if (drawn() == 0) return;
    (void)!write(STDERR_FILENO, "\r\033[K", 4);
    drawn() = 0;
  }

  struct Sample {
    double elapsed = 0;
    int64_t bytes = 0;
  };

  std::string tool_;
  std::string name_;
  const char* unit_;
  Mode mode_;
  bool terminal_ = false;
  bool running_ = false;
  int64_t total_ = -1;
  Clock::time_point begin_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<uint64_t> units_{0};
  std::atomic<bool> paused_{false};
  Sample samples_[kWindow];
  int sampleCount_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

#endif  // BGZFTOOLS_CLI_PROGRESS_H_
