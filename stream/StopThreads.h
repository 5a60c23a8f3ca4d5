// StopThreads: the end of a reading thread and its workers, each of which waits on one of some
// condition variables and looks at a `stopping` flag under one mutex.
#ifndef BGZFTOOLS_STREAM_STOPTHREADS_H_
#define BGZFTOOLS_STREAM_STOPTHREADS_H_

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

// Sets `stopping` under `mutex`, wakes every thread waiting on `waits` and joins them all. A
// second call finds nothing left to join.
inline void stopThreads(std::mutex& mutex, bool& stopping,
                        std::initializer_list<std::condition_variable*> waits, std::thread& reader,
                        std::vector<std::thread>& workers) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  for (std::condition_variable* wait : waits) wait->notify_all();
  if (reader.joinable()) reader.join();
  for (std::thread& t : workers) t.join();
  workers.clear();
}

#endif  // BGZFTOOLS_STREAM_STOPTHREADS_H_
