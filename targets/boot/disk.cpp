#include "targets/boot/disk.h"

#include "targets/boot/boot.h"

namespace {

// BIOS disk functions (AH) and their answers.
constexpr uint8_t kDiskReset = 0x00;
constexpr uint8_t kDiskRead = 0x02;
constexpr uint8_t kDiskParameters = 0x08;
constexpr uint8_t kDiskExtensionsCheck = 0x41;
constexpr uint8_t kDiskExtendedRead = 0x42;
constexpr uint16_t kExtensionsAsked = 0x55AA;
constexpr uint16_t kExtensionsAnswer = 0xAA55;
constexpr uint16_t kExtensionsPacketAccess = 0x0001;
constexpr uint8_t kSectorNumberMask = 0x3F;
constexpr uint8_t kCylinderHighBits = 0xC0;
constexpr int kCylinderHighShift = 2;
// A floppy's motor may still be starting at the first read.
constexpr int kReadAttempts = 3;

constexpr uint16_t kSectorBytes = 512;
// A floppy's DMA cannot cross a 64 KiB boundary of physical memory.
constexpr uint32_t kDmaWindow = 0x10000;
constexpr uint32_t kParagraphBytes = 16;
constexpr uint32_t kNoSector = 0xFFFFFFFF;

// The parameter block of a FAT volume, by its offsets in sector 0.
constexpr uint16_t kBytesPerSector = 11;
constexpr uint16_t kSectorsPerCluster = 13;
constexpr uint16_t kReservedSectors = 14;
constexpr uint16_t kFatCount = 16;
constexpr uint16_t kRootEntries = 17;
constexpr uint16_t kTotalSectors = 19;
constexpr uint16_t kSectorsPerFat = 22;
constexpr uint16_t kVolumeSectorsPerTrack = 24;
constexpr uint16_t kVolumeHeads = 26;
constexpr uint16_t kTotalSectors32 = 32;
// A volume with fewer clusters than this is FAT12, the only kind read here.
constexpr uint32_t kFat12ClusterLimit = 4085;
constexpr uint16_t kFirstDataCluster = 2;
constexpr uint16_t kFat12EntryMask = 0xFFF;
constexpr int kFat12OddShift = 4;

// A directory entry.
constexpr uint16_t kEntryBytes = 32;
constexpr uint16_t kNameBytes = 11;
constexpr uint16_t kBaseNameBytes = 8;
constexpr uint16_t kAttributes = 11;
constexpr uint16_t kFirstCluster = 26;
constexpr uint16_t kFileSize = 28;
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kDeleted = 0xE5;
// Labels, directories and the pieces of long names (which carry the label
// bit) are not files.
constexpr uint8_t kNotAFile = 0x08 | 0x10;

constexpr uint16_t kFirstHandle = 5;
constexpr uint16_t kOpenFiles = 2;

// What the extended read takes.
struct ExtendedReadPacket {
  uint8_t Size;
  uint8_t Reserved;
  uint16_t Count;
  uint16_t Offset;
  uint16_t Segment;
  uint32_t SectorLow;
  uint32_t SectorHigh;
};

struct OpenFile {
  bool Open;
  uint16_t FirstCluster;
  uint32_t Size;
  uint32_t Position;
  // The cluster that holds Position, and its place in the chain.
  uint16_t Cluster;
  uint16_t ClusterIndex;
};

uint8_t Drive;
DiskAccess Access;
uint16_t SectorsPerTrack;
uint16_t Heads;

// One sector, read in place: the half of the area that crosses no DMA
// boundary.
uint8_t SectorArea[2 * kSectorBytes];
uint8_t* Sector;
uint32_t SectorHeld = kNoSector;
ExtendedReadPacket Packet;

bool VolumeReady;
uint16_t SectorsPerCluster;
uint16_t RootEntries;
uint32_t FatStart;
uint32_t RootStart;
uint32_t DataStart;
uint32_t ClusterCount;

OpenFile Files[kOpenFiles];

uint16_t Word16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
uint32_t Word32(const uint8_t* bytes) {
  return Word16(bytes) | (static_cast<uint32_t>(Word16(bytes + 2)) << 16);
}

bool Failed(const PcRegisters& registers) { return (registers.flags & kCarryFlag) != 0; }

void ChooseSectorBuffer() {
  const uint32_t physical =
      PcDataSegment() * kParagraphBytes + PcOffsetOf(SectorArea);
  const bool crosses = physical / kDmaWindow != (physical + kSectorBytes - 1) / kDmaWindow;
  Sector = crosses ? SectorArea + kSectorBytes : SectorArea;
}

bool ReadOnce(uint32_t sector) {
  PcRegisters registers;
  if (Access == kDiskExtendedReads) {
    Packet.Size = sizeof Packet;
    Packet.Reserved = 0;
    Packet.Count = 1;
    Packet.Offset = PcOffsetOf(Sector);
    Packet.Segment = PcDataSegment();
    Packet.SectorLow = sector;
    Packet.SectorHigh = 0;
    registers = PcRegistersFor(PcWord(kDiskExtendedRead, 0));
    registers.dx = Drive;
    registers.si = PcOffsetOf(&Packet);
  } else {
    const uint32_t track = sector / SectorsPerTrack;
    const uint16_t number = static_cast<uint16_t>(sector % SectorsPerTrack + 1);
    const uint16_t head = static_cast<uint16_t>(track % Heads);
    const uint32_t cylinder = track / Heads;
    registers = PcRegistersFor(PcWord(kDiskRead, 1));
    registers.cx = PcWord(static_cast<uint8_t>(cylinder),
                          static_cast<uint8_t>(((cylinder >> kCylinderHighShift) & kCylinderHighBits) |
                                               number));
    registers.dx = PcWord(static_cast<uint8_t>(head), Drive);
    registers.bx = PcOffsetOf(Sector);
  }
  BiosInterrupt13(&registers);
  return !Failed(registers);
}

bool ReadSector(uint32_t sector) {
  if (sector == SectorHeld) return true;
  SectorHeld = kNoSector;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (ReadOnce(sector)) {
      SectorHeld = sector;
      return true;
    }
    PcRegisters registers = PcRegistersFor(PcWord(kDiskReset, 0));
    registers.dx = Drive;
    BiosInterrupt13(&registers);
  }
  return false;
}

bool ReadVolume() {
  if (!ReadSector(0)) return false;
  if (Access == kDiskGeometry && (SectorsPerTrack == 0 || Heads == 0)) {
    SectorsPerTrack = Word16(Sector + kVolumeSectorsPerTrack);
    Heads = Word16(Sector + kVolumeHeads);
    if (SectorsPerTrack == 0 || Heads == 0) return false;
  }
  SectorsPerCluster = Sector[kSectorsPerCluster];
  RootEntries = Word16(Sector + kRootEntries);
  const uint16_t reserved = Word16(Sector + kReservedSectors);
  const uint8_t fats = Sector[kFatCount];
  const uint16_t per_fat = Word16(Sector + kSectorsPerFat);
  uint32_t total = Word16(Sector + kTotalSectors);
  if (total == 0) total = Word32(Sector + kTotalSectors32);
  if (Word16(Sector + kBytesPerSector) != kSectorBytes || SectorsPerCluster == 0 ||
      fats == 0 || per_fat == 0 || RootEntries == 0) {
    return false;
  }
  FatStart = reserved;
  RootStart = FatStart + static_cast<uint32_t>(fats) * per_fat;
  DataStart = RootStart + (static_cast<uint32_t>(RootEntries) * kEntryBytes + kSectorBytes - 1) /
                              kSectorBytes;
  if (total <= DataStart) return false;
  ClusterCount = (total - DataStart) / SectorsPerCluster;
  return ClusterCount < kFat12ClusterLimit;
}

// The FAT's entry for `cluster`: the next cluster; a value past the
// volume's clusters at the end of the chain (or a bad cluster); 0 when the
// FAT cannot be read.
uint16_t NextCluster(uint16_t cluster) {
  const uint32_t offset = cluster + cluster / 2u;
  if (!ReadSector(FatStart + offset / kSectorBytes)) return 0;
  const uint8_t low = Sector[offset % kSectorBytes];
  if (!ReadSector(FatStart + (offset + 1) / kSectorBytes)) return 0;
  const uint8_t high = Sector[(offset + 1) % kSectorBytes];
  const uint16_t pair = PcWord(high, low);
  return (cluster & 1) ? static_cast<uint16_t>(pair >> kFat12OddShift)
                       : static_cast<uint16_t>(pair & kFat12EntryMask);
}

bool ValidCluster(uint16_t cluster) {
  return cluster >= kFirstDataCluster && cluster < ClusterCount + kFirstDataCluster;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The name as a directory entry holds it: eight characters, three, blanks
// after each. False for a name that cannot be one.
bool EntryName(const char* name, char* entry) {
  for (uint16_t i = 0; i < kNameBytes; ++i) entry[i] = ' ';
  uint16_t i = 0;
  for (; *name != '\0' && *name != '.'; ++name) {
    if (i == kBaseNameBytes) return false;
    entry[i++] = Upper(*name);
  }
  if (i == 0) return false;
  if (*name == '.') ++name;
  for (i = kBaseNameBytes; *name != '\0'; ++name) {
    if (i == kNameBytes || *name == '.') return false;
    entry[i++] = Upper(*name);
  }
  return true;
}

OpenFile* FileOf(uint16_t handle) {
  if (handle < kFirstHandle || handle >= kFirstHandle + kOpenFiles) return nullptr;
  OpenFile& file = Files[handle - kFirstHandle];
  return file.Open ? &file : nullptr;
}

}  // namespace

DiskAccess DiskOpen(uint8_t drive) {
  Drive = drive;
  SectorHeld = kNoSector;
  VolumeReady = false;
  ChooseSectorBuffer();

  PcRegisters registers = PcRegistersFor(PcWord(kDiskExtensionsCheck, 0));
  registers.bx = kExtensionsAsked;
  registers.dx = drive;
  BiosInterrupt13(&registers);
  if (!Failed(registers) && registers.bx == kExtensionsAnswer &&
      (registers.cx & kExtensionsPacketAccess) != 0) {
    Access = kDiskExtendedReads;
  } else {
    Access = kDiskGeometry;
    // Where the BIOS gives no geometry the volume's own is taken; its
    // sector 0 is the first sector under any geometry.
    SectorsPerTrack = 0;
    Heads = 0;
    registers = PcRegistersFor(PcWord(kDiskParameters, 0));
    registers.dx = drive;
    BiosInterrupt13(&registers);
    if (!Failed(registers) && (registers.cx & kSectorNumberMask) != 0) {
      SectorsPerTrack = registers.cx & kSectorNumberMask;
      Heads = static_cast<uint16_t>(PcHigh(registers.dx) + 1);
    }
  }
  const uint16_t tracks = SectorsPerTrack;
  const uint16_t heads = Heads;
  if (Access == kDiskGeometry && (tracks == 0 || heads == 0)) {
    SectorsPerTrack = 1;
    Heads = 1;
    if (!ReadSector(0)) return kDiskUnreadable;
    SectorsPerTrack = 0;
    Heads = 0;
  }
  VolumeReady = ReadVolume();
  return VolumeReady ? Access : kDiskUnreadable;
}

uint16_t DiskSectorsPerTrack() { return SectorsPerTrack; }
uint16_t DiskHeads() { return Heads; }

int32_t FileOpen(const char* name) {
  char wanted[kNameBytes];
  if (!VolumeReady || !EntryName(name, wanted)) return -1;
  uint16_t slot = 0;
  while (slot < kOpenFiles && Files[slot].Open) ++slot;
  if (slot == kOpenFiles) return -1;
  for (uint16_t i = 0; i < RootEntries; ++i) {
    const uint32_t offset = static_cast<uint32_t>(i) * kEntryBytes;
    if (!ReadSector(RootStart + offset / kSectorBytes)) return -1;
    const uint8_t* entry = Sector + offset % kSectorBytes;
    if (entry[0] == kEndOfDirectory) return -1;
    if (entry[0] == kDeleted || (entry[kAttributes] & kNotAFile) != 0) continue;
    bool same = true;
    for (uint16_t k = 0; k < kNameBytes && same; ++k) same = entry[k] == wanted[k];
    if (!same) continue;
    OpenFile& file = Files[slot];
    file.Open = true;
    file.FirstCluster = Word16(entry + kFirstCluster);
    file.Size = Word32(entry + kFileSize);
    file.Position = 0;
    file.Cluster = file.FirstCluster;
    file.ClusterIndex = 0;
    return kFirstHandle + slot;
  }
  return -1;
}

int32_t FileRead(uint16_t handle, void* buffer, uint16_t count) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint32_t cluster_bytes = static_cast<uint32_t>(SectorsPerCluster) * kSectorBytes;
  uint16_t done = 0;
  while (done < count && file->Position < file->Size) {
    const uint32_t index = file->Position / cluster_bytes;
    if (index < file->ClusterIndex) {
      file->Cluster = file->FirstCluster;
      file->ClusterIndex = 0;
    }
    while (file->ClusterIndex < index && ValidCluster(file->Cluster)) {
      file->Cluster = NextCluster(file->Cluster);
      ++file->ClusterIndex;
    }
    // A chain that ends before the size does, or leaves the volume, is
    // read as far as it goes.
    if (!ValidCluster(file->Cluster)) break;
    const uint32_t within = file->Position % cluster_bytes;
    const uint32_t sector = DataStart +
                            static_cast<uint32_t>(file->Cluster - kFirstDataCluster) *
                                SectorsPerCluster +
                            within / kSectorBytes;
    if (!ReadSector(sector)) break;
    uint32_t n = kSectorBytes - within % kSectorBytes;
    if (n > static_cast<uint32_t>(count - done)) n = count - done;
    if (n > file->Size - file->Position) n = file->Size - file->Position;
    for (uint32_t k = 0; k < n; ++k) out[done + k] = Sector[within % kSectorBytes + k];
    done = static_cast<uint16_t>(done + n);
    file->Position += n;
  }
  if (done == 0 && file->Position < file->Size) return -1;
  return done;
}

void FileClose(uint16_t handle) {
  OpenFile* file = FileOf(handle);
  if (file != nullptr) file->Open = false;
}
