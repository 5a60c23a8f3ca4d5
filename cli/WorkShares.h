// WorkShares: items of independent work shared out to a few threads for a moment.
#ifndef BGZFTOOLS_CLI_WORKSHARES_H_
#define BGZFTOOLS_CLI_WORKSHARES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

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
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  const auto run = [&](size_t k) {
    try {
      work(cuts[k], cuts[k + 1]);
    } catch (...) {
      if (!failed.exchange(true)) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(cuts.size());
  size_t k = 1;
  try {
    for (; k + 1 < cuts.size(); ++k) helpers.emplace_back(run, k);
  } catch (const std::system_error&) {
    // The ranges of threads that cannot be had are run here.
  }
  run(0);
  for (; k + 1 < cuts.size(); ++k) run(k);
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

#endif  // BGZFTOOLS_CLI_WORKSHARES_H_
