/*
 * Hands lines from the caller to a writing thread through queue_, guarded by mutex_. Write appends
 * and wakes Run, which takes a batch, releases the lock for the slow write and retakes it to
 * record the result. work_ wakes the thread; done_ wakes callers waiting for room in Write or for
 * completion in Flush.
 */
#include "emulator/line_writer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tkw::emu {

LineWriter::LineWriter(int fd, bool owns) : fd_(fd), owns_(owns) {
  // Signals are the loop's to take: one taken here would not wake the loop
  // from its sleep, and the run would end late.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
  if (owns_) close(fd_);
}

void LineWriter::Write(std::string_view lines) {
  if (lines.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The limit is tested before appending, so one call can carry the queue past it.
  done_.wait(lock, [this] { return queue_.size() < kQueueLimit; });
  queue_.append(lines);
  lock.unlock();
  work_.notify_one();
}

std::string LineWriter::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return queue_.empty() && !writing_; });
  return error_ == 0 ? std::string() : std::string(std::strerror(error_));
}

void LineWriter::Run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping ends the loop only once the queue is empty, so the destructor's join waits for the
    // last batch.
    if (queue_.empty()) return;
    // Whole lines only, so that a kill between two writes cuts none.
    const std::size_t end = queue_.rfind('\n');
    const std::size_t take = end == std::string::npos ? queue_.size() : end + 1;
    batch.assign(queue_, 0, take);
    queue_.erase(0, take);
    // Set under the same lock that took the batch off the queue, or Flush could return before it
    // is written.
    writing_ = true;
    lock.unlock();
    done_.notify_all();
    std::size_t written = 0;
    int failed = 0;
    while (written < batch.size()) {
      const ssize_t n = write(fd_, batch.data() + written, batch.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    lock.lock();
    if (failed != 0 && error_ == 0) error_ = failed;
    writing_ = false;
    done_.notify_all();
  }
}

}  // namespace tkw::emu
