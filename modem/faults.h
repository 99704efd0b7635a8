// The simulated modem's fault catalogue: ways a real modem and its loader go
// wrong, one at a time, chosen by name (TKW_MODEM_FAULT).
//
// Where each fault strikes, and what the downloader makes of it:
//
//   silent           never sends a byte, in any state                     15
//   no-echo          takes the probe and sends no echo                    15
//   bad-echo         echoes the probe's complement                        15
//   platform         platform identifier 7, none the downloader accepts   16
//   country          identification byte 3 is 1 instead of 0             15
//   erase-error      loader stage: 27 as the second erase status          27
//   no-erase-report  loader stage: no erase status at all; the loader
//                    hangs                                                13
//   voltage          code stage: 29 as the second erase status (the
//                    main flash is where the programming voltage is
//                    first needed)                                        29
//   line-checksum    code stage: 24 at the fault record, as though its
//                    checksum were bad                                    24
//   write-error      code stage: 28 when its first 64 KiB segment is
//                    committed                                            28
//   stray-byte       code stage: the byte 0x3F at the fault record        32
//   xoff-stall       code stage: XOFF at the fault record, then the
//                    loader hangs and never sends XON                     13
//   no-verdict       code stage: nothing after the end-of-file record     13
//   bad-crc          code stage: 25 as the verdict                        25
//   loader-bad-crc   loader stage: 25 as the verdict                      25
//   no-restart       silent for good after the loader's verdict           15
//   noise            a burst of garbage before every ready answer: no
//                    ready answer, XON or XOFF among it                  (20)
//   config-silent    command mode takes commands and never answers       (20)
//
// The fault record is the 100th record of the image by default
// (ModemOptions::fault_record).
#ifndef TKW_MODEM_FAULTS_H
#define TKW_MODEM_FAULTS_H

#include <optional>
#include <string>
#include <string_view>

namespace tkw::modem {

enum class ModemFault {
  kNone,
  kSilent,
  kNoEcho,
  kBadEcho,
  kPlatform,
  kCountry,
  kEraseError,
  kNoEraseReport,
  kLineChecksum,
  kWriteError,
  kVoltage,
  kStrayByte,
  kXoffStall,
  kNoVerdict,
  kBadCrc,
  kLoaderBadCrc,
  kNoRestart,
  kNoise,
  kConfigSilent,
};

// "none" and the catalogue's names; nothing for any other text.
std::optional<ModemFault> ParseModemFault(std::string_view name);
std::string_view ModemFaultName(ModemFault fault);
// The catalogue's names, comma separated, for a message that lists them.
std::string ModemFaultNameList();

}  // namespace tkw::modem

#endif  // TKW_MODEM_FAULTS_H
