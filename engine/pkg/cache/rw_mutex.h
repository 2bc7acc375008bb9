// The cluster cache's read/write lock, fair to both sides: once a writer waits, readers that
// come later queue behind it, so a stream of overlapping readers cannot shut it out; and the
// readers that queued behind a writer go before the next writer. (glibc's std::shared_mutex
// lets new readers pass a waiting writer for as long as readers keep overlapping.)
//
// A thread must not take the read lock twice: a writer waiting in between would hold up the
// second read, and so itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vuvedu::engine::cache {

class rwMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writersWaiting_;
    writersCv_.wait(l, [&] { return !writer_ && readers_ == 0 && admitted_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }

  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
      // The readers waiting now go before any other writer.
      admitted_ = readersWaiting_;
      ++phase_;
    }
    readersCv_.notify_all();
    writersCv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock l(mu_);
    if (!writer_ && writersWaiting_ == 0) {
      ++readers_;
      return;
    }
    const uint64_t arrived = phase_;
    ++readersWaiting_;
    readersCv_.wait(l, [&] { return !writer_ && (phase_ != arrived || writersWaiting_ == 0); });
    --readersWaiting_;
    if (phase_ != arrived && admitted_ > 0) --admitted_;
    ++readers_;
  }

  void unlock_shared() {
    bool wake;
    {
      std::lock_guard l(mu_);
      wake = --readers_ == 0 && writersWaiting_ > 0;
    }
    if (wake) writersCv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable readersCv_;
  std::condition_variable writersCv_;
  bool writer_ = false;
  int readers_ = 0;
  int readersWaiting_ = 0;
  int writersWaiting_ = 0;
  // Readers let in by the last writer's release that have not entered yet.
  int admitted_ = 0;
  // Counts writer releases.
  uint64_t phase_ = 0;
};

}  // namespace vuvedu::engine::cache
