// Lines for a file, written by a thread of their own: the emulated PC's loop
// keeps the line's time, and a write to a disk can wait for as long as the
// disk likes (a neighbour's synced writes, the kernel holding back a writer
// with too much unwritten).
#ifndef TKW_EMULATOR_LINE_WRITER_H
#define TKW_EMULATOR_LINE_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tkw::emu {

class LineWriter {
 public:
  // What may wait to be written before Write waits for the disk after all:
  // a disk that takes nothing for this long has stalled the run anyway, and
  // the lines are kept whole rather than dropped.
  static constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;

  // Writes to `fd`, which it closes at the end when it `owns` it.
  LineWriter(int fd, bool owns);
  // Writes what is still queued, then stops.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues whole lines. Each write to the file ends at the end of a line, so
  // a process killed at any moment leaves whole lines only.
  void Write(std::string_view lines);
  // Waits until everything queued so far has been written; "" when it has,
  // else the reason of the first failed write (later lines are still tried).
  std::string Flush();

 private:
  void Run();

  int fd_;
  bool owns_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::string queue_;
  bool writing_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_LINE_WRITER_H
