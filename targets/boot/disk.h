// The files of the boot disk: its FAT12 volume, read sector by sector
// through the BIOS, read-only. Names are 8.3, found whatever their case, in
// the root directory.
#ifndef TKW_TARGETS_BOOT_DISK_H
#define TKW_TARGETS_BOOT_DISK_H

#include <stdint.h>

// How the drive's sectors are reached.
enum DiskAccess : uint8_t {
  kDiskUnreadable = 0,
  kDiskExtendedReads = 1,  // by sector number (the BIOS's extensions)
  kDiskGeometry = 2,       // by cylinder, head and sector
};

// Finds out how to read `drive` and reads its volume's parameter block.
// Until it has succeeded every file is missing.
DiskAccess DiskOpen(uint8_t drive);
// The geometry in use when the access is kDiskGeometry.
uint16_t DiskSectorsPerTrack();
uint16_t DiskHeads();

// A handle (never one of the standard ones), or -1 when there is no such
// file or no room for another open file.
int32_t FileOpen(const char* name);
// Bytes read (0 at the end), or -1 for a handle that is not open or a
// sector that could not be read.
int32_t FileRead(uint16_t handle, void* buffer, uint16_t count);
void FileClose(uint16_t handle);

#endif  // TKW_TARGETS_BOOT_DISK_H
