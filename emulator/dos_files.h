// DOS file handles over the host's current directory.
#ifndef TKW_EMULATOR_DOS_FILES_H
#define TKW_EMULATOR_DOS_FILES_H

#include <cstdint>
#include <map>

#include "emulator/machine.h"

namespace tkw::emu {

class DosFiles {
 public:
  explicit DosFiles(Machine& machine) : machine_(machine) {}
  ~DosFiles();

  // Function 3Dh (read access): a handle from 5 up, or -1.
  std::int32_t OpenRead(const char* name);
  // Function 3Fh: bytes read, 0 at the end, -1 on error.
  std::int32_t Read(std::uint16_t handle, void* buffer, std::uint16_t count);
  // Function 3Eh.
  void Close(std::uint16_t handle);
  bool IsOpen(std::uint16_t handle) const { return open_.count(handle) != 0; }
  std::size_t open_count() const { return open_.size(); }

 private:
  // DOS gives the first free handle after the five standard ones.
  static constexpr std::uint16_t kFirstHandle = 5;
  static constexpr std::uint16_t kMaxHandles = 20;

  Machine& machine_;
  std::map<std::uint16_t, int> open_;  // DOS handle -> host descriptor
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_DOS_FILES_H
