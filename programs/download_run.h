// Whole downloads in the caller's own process: a fresh emulated PC on the
// fast clock with the simulated modem on COM2, the downloader's state reset
// as a fresh load leaves it, tkw run to its end, and what the modem's flash
// holds afterwards. Shared by the noisy-line campaign and its tests: a
// thousand downloads need no thousand processes, and the modem's flash can
// be looked at when tkw has ended.
#ifndef TKW_PROGRAMS_DOWNLOAD_RUN_H
#define TKW_PROGRAMS_DOWNLOAD_RUN_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program/program.h"
#include "control/status.h"
#include "emulator/line_noise.h"
#include "emulator/serial_line.h"
#include "emulator/usb_adapter.h"
#include "modem/faults.h"
#include "modem/flash.h"
#include "modem/records.h"
#include "payload/payload.h"
#include "station/core_state.h"
#include "station/station.h"

namespace tkw::tools {

// The line the simulated modem is on (the default port, COM2).
constexpr int kModemCom = 2;

struct DownloadSetup {
  // tkw's switches; quiet by default, so that nothing waits for a key.
  std::vector<std::string> switches = {"/q"};
  std::optional<emu::LineNoiseConfig> noise;
  modem::ModemFault fault = modem::ModemFault::kNone;
  // The modem line's trace, to a file (as TKW_TRACE) or to a sink.
  std::string trace_path;
  emu::LineTrace::Sink trace_sink;
  // A USB adapter before the modem (emulator/usb_adapter.h); none: none.
  std::optional<emu::AdapterConfig> adapter;
  // How long the machine runs before the program starts: where the timer
  // tick stands against the line's bytes, as it differs from run to run.
  emu::Nanoseconds start_offset = 0;
};

struct DownloadOutcome {
  int exit_code = -1;
  StatusCode status = 0;
  // The modem's flash holds the loader and the code image and nothing else.
  bool flash_matches = false;
  emu::Nanoseconds virtual_time = 0;
  emu::NoiseCounts noise_from_pc;
  emu::NoiseCounts noise_to_pc;
  // Bytes the modem's receive buffer had no room for, over the whole run.
  std::size_t modem_overrun_bytes = 0;
  // Why the PC could not be built (the trace file cannot be written); the
  // download did not run then.
  std::optional<station::ConfigError> error;
};

// The flash a fresh modem holds after both images went in whole: every cell
// erased, then each data record of the loader and of the code image at its
// address. Worked out from the program's own payload tables, independently
// of the modem's record reader.
inline std::vector<std::uint8_t> ComputeExpectedFlash() {
  constexpr std::size_t kHeaderBytes = modem::record::kHeaderBytes;
  constexpr std::size_t kChecksumBytes = 1;
  constexpr int kByteBits = 8;
  constexpr std::uint32_t kOffsetMask = 0xFFFF;
  std::vector<std::uint8_t> flash(modem::FlashMemory::kSize, modem::FlashMemory::kErased);
  for (const PayloadImage& image : {LoaderImageBlocks, CodeImageChunks}) {
    std::vector<std::uint8_t> raw;
    for (std::uint16_t b = 0; b < image.BlockCount; ++b) {
      for (std::uint16_t i = 0; i < image.Blocks[b].Count; ++i) {
        raw.push_back(PayloadByte(image.Blocks[b], i));
      }
    }
    std::uint32_t base = 0;
    for (std::size_t at = 0; at + kHeaderBytes + kChecksumBytes <= raw.size();) {
      const std::uint8_t count = raw[at];
      const std::uint32_t offset = (raw[at + 1] << kByteBits) | raw[at + 2];
      const std::uint8_t type = raw[at + 3];
      const std::uint8_t* data = &raw[at + kHeaderBytes];
      if (type == modem::record::kEndOfFile) break;
      if (type == modem::record::kData) {
        for (std::uint32_t i = 0; i < count; ++i) {
          flash[(base + ((offset + i) & kOffsetMask)) & modem::FlashMemory::kAddressMask] = data[i];
        }
      } else if (type == modem::record::kExtendedSegmentAddress) {
        base = ((data[0] << kByteBits) | data[1]) * modem::record::kParagraphBytes;
      }
      at += kHeaderBytes + count + kChecksumBytes;
    }
  }
  return flash;
}

inline const std::vector<std::uint8_t>& ExpectedFlash() {
  static const std::vector<std::uint8_t> flash = ComputeExpectedFlash();
  return flash;
}

inline DownloadOutcome RunDownload(const DownloadSetup& setup) {
  station::PcConfig config;
  config.clock_mode = emu::ClockMode::kFast;
  config.com = {station::ComAttachment::kNone, station::ComAttachment::kModem,
                station::ComAttachment::kNone, station::ComAttachment::kNone};
  config.modem_fault = setup.fault;
  config.line_noise = setup.noise;
  config.trace_path = setup.trace_path;
  config.adapter = setup.adapter;

  // No keys, and the program's output goes nowhere: only the outcome counts.
  const int null_fd = open("/dev/null", O_RDWR);
  DownloadOutcome outcome;
  station::ConfigError error;
  if (auto pc = station::Station::Build(config, &error,
                                        emu::PcHostIo{null_fd, null_fd, STDERR_FILENO})) {
    std::unique_ptr<emu::LineTrace> sink;
    if (setup.trace_sink) {
      sink = std::make_unique<emu::LineTrace>(setup.trace_sink);
      pc->line(kModemCom).SetTrace(sink.get());
    }
    ResetCoreState();
    pc->machine().clock().Advance(setup.start_offset);
    std::vector<const char*> argv = {"tkw"};
    for (const std::string& s : setup.switches) argv.push_back(s.c_str());
    outcome.exit_code = TkwMain(static_cast<int>(argv.size()), argv.data());
    pc->ProgramEnded();
    outcome.status = CurrentStatus;
    outcome.virtual_time = pc->machine().clock().Now();
    outcome.flash_matches = pc->modem(kModemCom)->flash().cells() == ExpectedFlash();
    outcome.modem_overrun_bytes = pc->modem(kModemCom)->overrun_bytes();
    if (const emu::LineNoise* noise = pc->line_noise(kModemCom)) {
      outcome.noise_from_pc = noise->counts(emu::LineDirection::kFromPc);
      outcome.noise_to_pc = noise->counts(emu::LineDirection::kToPc);
    }
    pc->line(kModemCom).SetTrace(nullptr);
  } else {
    outcome.error = error;
  }
  close(null_fd);
  return outcome;
}

// A line trace's fingerprint (64-bit FNV-1a over its text), for telling
// whether two runs went byte for byte the same without keeping the traces.
class TraceFingerprint {
 public:
  emu::LineTrace::Sink Sink() {
    return [this](std::string_view line) {
      for (char c : line) {
        hash_ = (hash_ ^ static_cast<std::uint8_t>(c)) * kPrime;
      }
      bytes_ += line.size();
    };
  }
  std::uint64_t value() const { return hash_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  static constexpr std::uint64_t kOffsetBasis = 0xCBF29CE484222325ull;
  static constexpr std::uint64_t kPrime = 0x100000001B3ull;
  std::uint64_t hash_ = kOffsetBasis;
  std::uint64_t bytes_ = 0;
};

}  // namespace tkw::tools

#endif  // TKW_PROGRAMS_DOWNLOAD_RUN_H
