// WorkShares: items of independent work shared out to a few threads for a moment.
#ifndef BGZFTOOLS_CLI_WORKSHARES_H_
#define BGZFTOOLS_CLI_WORKSHARES_H_

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

// Waits until ready(), which `a` changing (and a notify) makes true: spinning for a moment, then
// sleeping. A thread that sleeps is slow to wake where cores are idle, as on most virtual
// machines; spinning a few hundred microseconds costs less than that.
template <typename T, typename Ready>
void awaitSpinning(std::atomic<T>& a, Ready ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(500);
  while (!ready()) {
    for (int i = 0; i < 64 && !ready(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (ready() || Clock::now() < until) continue;
    const T seen = a.load(std::memory_order_acquire);
    if (!ready()) a.wait(seen, std::memory_order_acquire);
  }
}

// Work in a few steps on `parts` threads, this one and parts - 1 helpers started once for all
// of them: work(k, s) for every part k of step s, then, on this thread once every part of the
// step has ended, between(s), which ends the work early by returning false. Part k runs on the
// same thread at every step. The parts of helpers that cannot be had run here. An exception
// of a part or of between() is thrown here, once the helpers have ended.
inline void runInSteps(size_t parts, int steps, const std::function<void(size_t, int)>& work,
                       const std::function<bool(int)>& between) {
  std::atomic<int> released{1};  // helpers may run the steps before this one
  std::atomic<size_t> ended{0};  // parts of helpers ended, over all steps
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  const auto fail = [&] {
    if (!failed.exchange(true)) failure = std::current_exception();
  };
  const auto runPart = [&](size_t k, int s) {
    try {
      work(k, s);
    } catch (...) {
      fail();
    }
  };
  std::vector<std::thread> helpers;
  if (parts > 1) helpers.reserve(parts - 1);
  try {
    for (size_t k = 1; k < parts; ++k) {
      helpers.emplace_back([&, k] {
        for (int s = 0; s < steps; ++s) {
          awaitSpinning(released, [&] { return released.load(std::memory_order_acquire) > s; });
          if (released.load(std::memory_order_acquire) == INT_MAX) return;
          runPart(k, s);
          ended.fetch_add(1, std::memory_order_acq_rel);
          ended.notify_all();
        }
      });
    }
  } catch (...) {
    // The parts of helpers that cannot be had (no thread, or no memory for one) are run here.
  }
  const size_t count = helpers.size();
  for (int s = 0; s < steps; ++s) {
    if (s > 0) {
      released.store(s + 1, std::memory_order_release);
      released.notify_all();
    }
    runPart(0, s);
    for (size_t k = count + 1; k < parts; ++k) runPart(k, s);
    const size_t target = (static_cast<size_t>(s) + 1) * count;
    awaitSpinning(ended, [&] { return ended.load(std::memory_order_acquire) >= target; });
    if (failed.load()) break;
    bool more = false;
    try {
      more = between(s);
    } catch (...) {
      fail();
    }
    if (!more) break;
  }
  released.store(INT_MAX, std::memory_order_release);
  released.notify_all();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Calls work(from, to) for ranges of the items [0, count) that together cover them, each range
// of about equal weight (weight(i) of item i), on this thread and up to `threads` helpers. With
// no threads, or threads that cannot be had, this thread does the rest. An exception of any
// range is thrown here, once every range has ended.
inline void shareWork(size_t count, int threads, const std::function<uint64_t(size_t)>& weight,
                      const std::function<void(size_t, size_t)>& work) {
  if (threads <= 0 || count < 2) {
    if (count > 0) work(0, count);
    return;
  }
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += weight(i) + 1;
  const uint64_t parts = static_cast<uint64_t>(threads) + 1;
  std::vector<size_t> cuts{0};
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    sum += weight(i) + 1;
    if (sum * parts >= total * cuts.size() && i + 1 < count && cuts.size() < parts) {
      cuts.push_back(i + 1);
    }
  }
  cuts.push_back(count);
  runInSteps(
      cuts.size() - 1, 1, [&](size_t k, int) { work(cuts[k], cuts[k + 1]); },
      [](int) { return true; });
}

#endif  // BGZFTOOLS_CLI_WORKSHARES_H_
