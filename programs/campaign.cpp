// tkw-campaign: whole downloads on a noisy line, many seeds per fault rate,
// and the table of their outcomes.
//
//   tkw-campaign [PLAN OPTIONS] [--csv=FILE]
//   tkw-campaign [PLAN OPTIONS] --replay=SEED --rate=1/N [--trace=FILE]
//
// Plan options (defaults in programs/campaign.h; a value also as the next
// word, --downloads 5):
//   --downloads=N        downloads per rate
//   --rates=1/N,...      fault rates, faults per exposed byte
//   --kinds=K,...        flip, drop, insert: the kinds that share the rate
//   --dir=out|in|both    which direction is exposed
//   --range=A-B | A-     exposed bytes, counted in each direction from 0
//   --first-seed=S       seeds S, S+1, ... for each rate
//   --switches="/q ..."  tkw's switches; /p is added when neither /q nor /p
//                        is there, since no one answers the confirmation
//   --adapter=SPEC       a USB adapter before the modem (as TKW_ADAPTER)
//
// Every download runs in this process on a fresh emulated PC with the
// simulated modem, on the fast clock, in an empty directory of its own (no
// orv.cfg). Exit code: 0 when no download was reported successful with a
// flash that does not hold the images, 1 when one was, 2 for bad options
// (also switches with which no download could run: one tkw refuses, the
// usage or credits page, a port other than the modem's COM2).
// A replay runs one download of the plan, prints its outcome and the
// fingerprint of its line trace, and writes the trace itself with --trace:
// the same seed and plan give the same trace, byte for byte.
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/settings.h"
#include "emulator/host_process.h"
#include "programs/campaign.h"
#include "programs/option_table.h"
#include "programs/tkw_options.h"

namespace {

constexpr char kProgram[] = "tkw-campaign";
constexpr int kExitClean = 0;
constexpr int kExitFalseSuccess = 1;
constexpr int kExitUsage = 2;

enum OptionId : int {
  kDownloads = 0x100,
  kRates,
  kKinds,
  kDir,
  kRange,
  kFirstSeed,
  kSwitches,
  kAdapter,
  kCsv,
  kReplay,
  kRate,
  kTrace,
  kHelp,
  kVersion,
};

// Every value may follow its option as --name=VALUE or as the next word.
const std::vector<tkw::cli::OptionRow>& Rows() {
  using tkw::cli::Argument;
  static const std::vector<tkw::cli::OptionRow> rows = {
      {kDownloads, "downloads", Argument::kRequired, "N", nullptr, "downloads per rate"},
      {kRates, "rates", Argument::kRequired, "1/N,...", nullptr,
       "fault rates, faults per exposed byte"},
      {kKinds, "kinds", Argument::kRequired, "K,...", nullptr,
       "flip, drop, insert: the kinds that share the rate"},
      {kDir, "dir", Argument::kRequired, "out|in|both", nullptr,
       "which direction is exposed"},
      {kRange, "range", Argument::kRequired, "A-B|A-", nullptr,
       "exposed bytes, counted in each direction from 0"},
      {kFirstSeed, "first-seed", Argument::kRequired, "S", nullptr,
       "seeds S, S+1, ... for each rate"},
      {kSwitches, "switches", Argument::kRequired, "\"/q ...\"", nullptr,
       "tkw's switches (/p is added without /q or /p)"},
      {kAdapter, "adapter", Argument::kRequired, "SPEC", nullptr,
       "a USB adapter before the modem (as TKW_ADAPTER)"},
      {kCsv, "csv", Argument::kRequired, "FILE", nullptr, "one line per download to FILE"},
      {kReplay, "replay", Argument::kRequired, "SEED", nullptr,
       "run the plan's download of SEED alone, at --rate"},
      {kRate, "rate", Argument::kRequired, "1/N", nullptr, "the fault rate of --replay"},
      {kTrace, "trace", Argument::kRequired, "FILE", nullptr,
       "with --replay: write its line trace to FILE"},
      {kHelp, "help", Argument::kNone, nullptr, nullptr, "this text", nullptr, false, 'h'},
      {kVersion, "version", Argument::kNone, nullptr, nullptr,
       "tkw-campaign's version and the firmware it carries"},
  };
  return rows;
}

void Usage(std::FILE* to) {
  std::fputs(
      "usage: tkw-campaign [PLAN OPTION]... [--csv=FILE]\n"
      "       tkw-campaign [PLAN OPTION]... --replay=SEED --rate=1/N [--trace=FILE]\n",
      to);
  std::fputs(tkw::cli::OptionLines(Rows()).c_str(), to);
}

// The option and its value as the user gave them, the value cut as
// messages cut it: "--rates 64" or "--rates=64".
std::string Spelled(const tkw::cli::ParsedOptions::Taken& taken) {
  const std::string_view word = taken.word;
  const std::string value = tkw::emu::QuoteValue(taken.value ? taken.value : "");
  const auto equals = word.find('=');
  if (equals != std::string_view::npos) {
    return tkw::emu::QuoteValue(word.substr(0, equals)) + "=" + value;
  }
  return tkw::emu::QuoteValue(word) + " " + value;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool ParseUnsigned(const std::string& text, std::uint64_t* value) {
  const auto number =
      tkw::cli::WholeNumber(text, 0, std::numeric_limits<std::uint64_t>::max());
  if (number) *value = *number;
  return number.has_value();
}

bool ParseRate(const std::string& text, std::uint32_t* one_in) {
  std::uint64_t n = 0;
  if (text.rfind("1/", 0) != 0 || !ParseUnsigned(text.substr(2), &n)) return false;
  if (n == 0 || n > UINT32_MAX / 3) return false;
  *one_in = static_cast<std::uint32_t>(n);
  return true;
}

// Checks the switches with tkw's own reader before the first download, so
// that a plan no download of which could run is refused at once instead of
// being run hundreds of times. Adds /p where the confirmation would wait for
// a key that never comes. False, with the reason on standard error, when
// the switches cannot run.
bool CheckSwitches(std::vector<std::string>* switches) {
  std::vector<const char*> words;
  for (const std::string& word : *switches) words.push_back(word.c_str());
  const SwitchReading reading = ReadSwitches(static_cast<int>(words.size()), words.data());
  if (reading.Status != kStatusGoOn) {
    const std::string quoted = tkw::emu::QuoteValue(words[reading.Stopped]);
    // A page (and the credits wait for a key).
    if (reading.Status == kStatusShown) {
      std::fprintf(stderr, "tkw-campaign: --switches %s shows a page instead of downloading\n",
                   quoted.c_str());
    } else {
      std::fprintf(stderr, "tkw-campaign: --switches %s is refused by tkw (status %d)\n",
                   quoted.c_str(), static_cast<int>(reading.Status));
    }
    return false;
  }
  const SettingsRecord& settings = reading.Record;
  const bool on_modem_port = settings.BasePort == kDefaultSettings.BasePort &&
                             settings.IrqNumber == kDefaultSettings.IrqNumber;
  const bool asks = settings.Verbose != 0 && settings.SkipConfirm == 0;
  if (!on_modem_port) {
    std::fprintf(stderr,
                 "tkw-campaign: --switches must leave tkw on COM2 (base 0x2F8, line 3), where "
                 "the simulated modem is\n");
    return false;
  }
  if (asks) switches->push_back("/p");
  return true;
}

struct Options {
  tkw::tools::CampaignPlan plan;
  std::string csv_path;
  std::optional<std::uint64_t> replay_seed;
  std::optional<std::uint32_t> replay_rate;
  std::string trace_path;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  auto& plan = options.plan;
  const tkw::cli::ParsedOptions parsed =
      tkw::cli::ParseOptions(argc, argv, Rows(), /*stop_at_first_operand=*/true);
  for (const tkw::cli::ParsedOptions::Taken& taken : parsed.taken) {
    const int option = taken.row->id;
    if (option == kHelp) {
      Usage(stdout);
      std::exit(kExitClean);
    }
    if (option == kVersion) {
      std::printf("%sfirmware: %s\n", tkw::cli::VersionLine(kProgram).c_str(),
                  tkw::station::CarriedFirmwareName().c_str());
      std::exit(kExitClean);
    }
  }
  using Problem = tkw::cli::ParsedOptions::Problem;
  switch (parsed.problem) {
    case Problem::kNone:
      break;
    case Problem::kUnknown:
      std::fprintf(stderr, "%s: unknown option %s\n", kProgram,
                   tkw::emu::QuoteValue(parsed.word).c_str());
      return std::nullopt;
    case Problem::kValueNotTaken:
      std::fprintf(stderr, "%s: --%s takes no value\n", kProgram, parsed.row->name);
      return std::nullopt;
    case Problem::kValueMissing:
      std::fprintf(stderr, "%s: --%s needs a value\n", kProgram, parsed.row->name);
      return std::nullopt;
  }
  // Nothing but options: a word that is none is no option this program has.
  if (parsed.rest < argc) {
    std::fprintf(stderr, "%s: unknown option %s\n", kProgram,
                 tkw::emu::QuoteValue(argv[parsed.rest]).c_str());
    return std::nullopt;
  }
  for (const tkw::cli::ParsedOptions::Taken& taken : parsed.taken) {
    const int option = taken.row->id;
    const std::string value = taken.value;
    const auto bad = [&]() -> std::optional<Options> {
      std::fprintf(stderr, "%s: %s is not understood\n", kProgram, Spelled(taken).c_str());
      return std::nullopt;
    };
    std::uint64_t number = 0;
    if (option == kDownloads) {
      if (!ParseUnsigned(value, &number) || number == 0 || number > UINT32_MAX) return bad();
      plan.downloads = static_cast<std::uint32_t>(number);
    } else if (option == kRates) {
      plan.rates.clear();
      for (const std::string& r : Split(value, ',')) {
        std::uint32_t one_in = 0;
        if (!ParseRate(r, &one_in)) return bad();
        plan.rates.push_back(one_in);
      }
    } else if (option == kKinds) {
      plan.flip = plan.drop = plan.insert = false;
      for (const std::string& k : Split(value, ',')) {
        if (k == "flip") {
          plan.flip = true;
        } else if (k == "drop") {
          plan.drop = true;
        } else if (k == "insert") {
          plan.insert = true;
        } else {
          return bad();
        }
      }
    } else if (option == kDir) {
      if (value == "both") {
        plan.from_pc = plan.to_pc = true;
      } else if (value == "out") {
        plan.from_pc = true;
        plan.to_pc = false;
      } else if (value == "in") {
        plan.from_pc = false;
        plan.to_pc = true;
      } else {
        return bad();
      }
    } else if (option == kRange) {
      const std::vector<std::string> ends = Split(value, '-');
      if (ends.size() != 2 || !ParseUnsigned(ends[0], &plan.first_byte)) return bad();
      plan.last_byte = std::numeric_limits<std::uint64_t>::max();
      if (!ends[1].empty() && !ParseUnsigned(ends[1], &plan.last_byte)) return bad();
      if (plan.last_byte < plan.first_byte) return bad();
    } else if (option == kFirstSeed) {
      if (!ParseUnsigned(value, &plan.first_seed)) return bad();
    } else if (option == kSwitches) {
      plan.switches.clear();
      std::istringstream words(value);
      for (std::string word; words >> word;) plan.switches.push_back(word);
    } else if (option == kAdapter) {
      std::string reason;
      plan.adapter = tkw::emu::ParseAdapter(value, &reason);
      if (!plan.adapter) {
        std::fprintf(stderr, "%s: %s %s\n", kProgram, Spelled(taken).c_str(), reason.c_str());
        return std::nullopt;
      }
    } else if (option == kCsv) {
      // Absolute before the campaign moves into its own directory.
      options.csv_path = std::filesystem::absolute(value).string();
    } else if (option == kReplay) {
      if (!ParseUnsigned(value, &number)) return bad();
      options.replay_seed = number;
    } else if (option == kRate) {
      std::uint32_t one_in = 0;
      if (!ParseRate(value, &one_in)) return bad();
      options.replay_rate = one_in;
    } else if (option == kTrace) {
      options.trace_path = std::filesystem::absolute(value).string();
    }
  }
  if (tkw::tools::KindCount(plan) == 0) {
    std::fprintf(stderr, "tkw-campaign: --kinds names no kind of fault\n");
    return std::nullopt;
  }
  if (options.replay_seed.has_value() != options.replay_rate.has_value()) {
    std::fprintf(stderr, "tkw-campaign: --replay and --rate go together\n");
    return std::nullopt;
  }
  if (!options.trace_path.empty() && !options.replay_seed) {
    std::fprintf(stderr, "tkw-campaign: --trace is for --replay\n");
    return std::nullopt;
  }
  if (!CheckSwitches(&plan.switches)) return std::nullopt;
  return options;
}

// An empty directory of the campaign's own, so that no orv.cfg of the
// caller's changes what a download does.
std::filesystem::path EnterEmptyDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tkw-campaign-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("tkw-campaign: mkdtemp");
    std::exit(kExitUsage);
  }
  std::filesystem::current_path(pattern);
  return pattern;
}

std::string Describe(const tkw::tools::CampaignDownload& d) {
  const auto& o = d.outcome;
  char text[512];
  std::snprintf(text, sizeof text,
                "seed %" PRIu64 " at 1/%" PRIu32 ": status %d, exit code %d, flash %s\n"
                "faults: PC to modem %" PRIu64 " (flip %" PRIu64 ", drop %" PRIu64 ", insert %" PRIu64
                ") of %" PRIu64 " bytes; modem to PC %" PRIu64 " (flip %" PRIu64 ", drop %" PRIu64
                ", insert %" PRIu64 ") of %" PRIu64 " bytes\n"
                "virtual time %" PRIu64 ".%09" PRIu64 " s; trace fingerprint %016" PRIx64 "\n",
                d.seed, d.rate, o.status, o.exit_code,
                o.flash_matches ? "holds the images" : "does not hold the images",
                o.noise_from_pc.faults(), o.noise_from_pc.flips, o.noise_from_pc.drops,
                o.noise_from_pc.inserts, o.noise_from_pc.bytes, o.noise_to_pc.faults(),
                o.noise_to_pc.flips, o.noise_to_pc.drops, o.noise_to_pc.inserts, o.noise_to_pc.bytes,
                o.virtual_time / tkw::emu::kSecond, o.virtual_time % tkw::emu::kSecond,
                d.fingerprint);
  return text;
}

int Replay(const Options& options) {
  std::unique_ptr<std::ofstream> trace;
  tkw::emu::LineTrace::Sink sink;
  if (!options.trace_path.empty()) {
    trace = std::make_unique<std::ofstream>(options.trace_path, std::ios::binary);
    if (!*trace) {
      std::fprintf(stderr, "tkw-campaign: cannot write %s\n",
                   tkw::emu::QuoteValue(options.trace_path).c_str());
      return kExitUsage;
    }
    sink = [&trace](std::string_view line) { trace->write(line.data(), static_cast<std::streamsize>(line.size())); };
  }
  const std::filesystem::path directory = EnterEmptyDirectory();
  const auto download = tkw::tools::RunCampaignDownload(options.plan, *options.replay_rate,
                                                        *options.replay_seed, true, sink);
  std::filesystem::remove_all(directory);
  // The trace ends as tkw's does, so that tkw-trace reads the run as whole;
  // the fingerprint stays that of the line alone.
  if (trace) {
    tkw::emu::LineTrace(sink).End(download.outcome.virtual_time, download.outcome.status,
                                  download.outcome.exit_code);
  }
  std::printf("Noise: %s\n%s",
              tkw::emu::FormatLineNoise(
                  tkw::tools::NoiseFor(options.plan, *options.replay_rate, *options.replay_seed))
                  .c_str(),
              Describe(download).c_str());
  return download.false_success() || download.success_without_20() ? kExitFalseSuccess : kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    Usage(stderr);
    return kExitUsage;
  }
  if (options->replay_seed) return Replay(*options);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> csv(nullptr, std::fclose);
  if (!options->csv_path.empty()) {
    csv.reset(std::fopen(options->csv_path.c_str(), "w"));
    if (!csv) {
      std::fprintf(stderr, "tkw-campaign: cannot write %s\n",
                   tkw::emu::QuoteValue(options->csv_path).c_str());
      return kExitUsage;
    }
    std::fputs("rate,seed,status,exit_code,flash_matches,faults_out,faults_in,virtual_ns,trace_fingerprint\n",
               csv.get());
  }
  const std::filesystem::path directory = EnterEmptyDirectory();
  bool false_success = false;
  const auto rows = tkw::tools::RunCampaign(
      options->plan, csv != nullptr, [&](const tkw::tools::CampaignDownload& d) {
        if (d.false_success() || d.success_without_20()) {
          false_success = true;
          std::fprintf(stderr, "tkw-campaign: reported successful but not: %s", Describe(d).c_str());
        }
        if (csv) {
          std::fprintf(csv.get(), "1/%" PRIu32 ",%" PRIu64 ",%d,%d,%d,%" PRIu64 ",%" PRIu64 ",%" PRIu64
                       ",%016" PRIx64 "\n",
                       d.rate, d.seed, d.outcome.status, d.outcome.exit_code,
                       d.outcome.flash_matches ? 1 : 0, d.outcome.noise_from_pc.faults(),
                       d.outcome.noise_to_pc.faults(), d.outcome.virtual_time, d.fingerprint);
        }
      });
  std::filesystem::remove_all(directory);
  std::fputs(tkw::tools::FormatTable(options->plan, rows).c_str(), stdout);
  std::printf("Replay one: tkw-campaign [the same plan options] --replay SEED --rate 1/N --trace FILE\n");
  return false_success ? kExitFalseSuccess : kExitClean;
}
