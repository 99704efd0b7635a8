// The noisy-line campaign: many seeded downloads at each fault rate, and a
// table of what came of them. The one figure that must stay 0 is a download
// that tkw reports successful while the modem's flash does not hold the
// images.
#ifndef TKW_PROGRAMS_CAMPAIGN_H
#define TKW_PROGRAMS_CAMPAIGN_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/line_noise.h"
#include "emulator/usb_adapter.h"
#include "programs/download_run.h"

namespace tkw::tools {

struct CampaignPlan {
  std::uint32_t downloads = 200;
  // Faults per exposed byte, as 1 in N.
  std::vector<std::uint32_t> rates = {64, 256, 1'024, 4'096};
  // The kinds share the rate: with all three at 1/64, each is 1/192.
  bool flip = true;
  bool drop = true;
  bool insert = true;
  bool from_pc = true;
  bool to_pc = true;
  // Bytes 0 to 1,023 of each direction: both stage openings, the first part
  // of the loader, and everything the modem sends (it sends a few dozen
  // bytes in a whole download), verdicts included.
  std::uint64_t first_byte = 0;
  std::uint64_t last_byte = 1'023;
  // Download i of each rate uses seed first_seed + i.
  std::uint64_t first_seed = 1;
  std::vector<std::string> switches = {"/q"};
  // A USB adapter before the modem in every download; none: none.
  std::optional<emu::AdapterConfig> adapter;
};

inline int KindCount(const CampaignPlan& plan) {
  return (plan.flip ? 1 : 0) + (plan.drop ? 1 : 0) + (plan.insert ? 1 : 0);
}

// The line noise of one download of the campaign.
inline emu::LineNoiseConfig NoiseFor(const CampaignPlan& plan, std::uint32_t rate_one_in,
                                     std::uint64_t seed) {
  emu::LineNoiseConfig config;
  const std::uint32_t each = rate_one_in * static_cast<std::uint32_t>(KindCount(plan));
  config.flip_one_in = plan.flip ? each : 0;
  config.drop_one_in = plan.drop ? each : 0;
  config.insert_one_in = plan.insert ? each : 0;
  config.from_pc = plan.from_pc;
  config.to_pc = plan.to_pc;
  config.first_byte = plan.first_byte;
  config.last_byte = plan.last_byte;
  config.seed = seed;
  return config;
}

struct CampaignDownload {
  std::uint32_t rate = 0;
  std::uint64_t seed = 0;
  DownloadOutcome outcome;
  std::uint64_t fingerprint = 0;  // of the trace, when asked for

  bool reported_success() const { return outcome.exit_code == 0; }
  // The figure that must be 0.
  bool false_success() const { return reported_success() && !outcome.flash_matches; }
  // Exit code 0 is success to a batch file, whatever the status says.
  bool success_without_20() const {
    return reported_success() && outcome.status != kStatusSuccess;
  }
  std::uint64_t faults() const {
    return outcome.noise_from_pc.faults() + outcome.noise_to_pc.faults();
  }
};

inline CampaignDownload RunCampaignDownload(const CampaignPlan& plan, std::uint32_t rate,
                                            std::uint64_t seed, bool fingerprint,
                                            const emu::LineTrace::Sink& extra_sink = {}) {
  DownloadSetup setup;
  setup.switches = plan.switches;
  setup.noise = NoiseFor(plan, rate, seed);
  setup.adapter = plan.adapter;
  TraceFingerprint print;
  if (fingerprint || extra_sink) {
    auto hash = print.Sink();
    setup.trace_sink = [hash, extra_sink](std::string_view line) {
      hash(line);
      if (extra_sink) extra_sink(line);
    };
  }
  CampaignDownload download;
  download.rate = rate;
  download.seed = seed;
  download.outcome = RunDownload(setup);
  download.fingerprint = print.value();
  return download;
}

struct CampaignRow {
  std::uint32_t rate = 0;
  std::uint32_t downloads = 0;
  std::map<StatusCode, std::uint32_t> by_status;
  std::uint32_t reported_success = 0;
  std::uint32_t false_success = 0;
  std::uint32_t success_without_20 = 0;
  std::uint32_t with_faults = 0;
  std::uint64_t faults = 0;
  // The first few downloads that did not succeed, for replaying.
  std::vector<std::pair<std::uint64_t, StatusCode>> failing;
};

constexpr std::size_t kFailingSeedsShown = 5;

inline void Tally(CampaignRow& row, const CampaignDownload& d) {
  row.rate = d.rate;
  ++row.downloads;
  ++row.by_status[d.outcome.status];
  if (d.reported_success()) ++row.reported_success;
  if (d.false_success()) ++row.false_success;
  if (d.success_without_20()) ++row.success_without_20;
  if (d.faults() != 0) ++row.with_faults;
  row.faults += d.faults();
  if (!d.reported_success() && row.failing.size() < kFailingSeedsShown) {
    row.failing.emplace_back(d.seed, d.outcome.status);
  }
}

// Runs the plan; `each` hears of every download as it ends.
inline std::vector<CampaignRow> RunCampaign(
    const CampaignPlan& plan, bool fingerprints,
    const std::function<void(const CampaignDownload&)>& each = {}) {
  std::vector<CampaignRow> rows;
  for (std::uint32_t rate : plan.rates) {
    CampaignRow row;
    row.rate = rate;
    for (std::uint32_t i = 0; i < plan.downloads; ++i) {
      const CampaignDownload d = RunCampaignDownload(plan, rate, plan.first_seed + i, fingerprints);
      Tally(row, d);
      if (each) each(d);
    }
    rows.push_back(row);
  }
  return rows;
}

inline std::string DescribePlan(const CampaignPlan& plan) {
  std::string kinds;
  for (auto [on, name] : {std::pair{plan.flip, "flip"}, {plan.drop, "drop"}, {plan.insert, "insert"}}) {
    if (!on) continue;
    if (!kinds.empty()) kinds += "+";
    kinds += name;
  }
  std::string text = std::to_string(plan.downloads) + " downloads per rate (seeds " +
                     std::to_string(plan.first_seed) + " to " +
                     std::to_string(plan.first_seed + plan.downloads - 1) + "), faults " + kinds +
                     " sharing the rate, direction ";
  text += plan.from_pc && plan.to_pc ? "both" : plan.from_pc ? "out (PC to modem)" : "in (modem to PC)";
  text += ", bytes " + std::to_string(plan.first_byte) + " to ";
  text += plan.last_byte == std::numeric_limits<std::uint64_t>::max() ? std::string("the end")
                                                                        : std::to_string(plan.last_byte);
  text += " of each direction; tkw";
  for (const std::string& s : plan.switches) text += " " + s;
  if (plan.adapter) text += "; adapter " + emu::FormatAdapter(*plan.adapter);
  return text;
}

inline std::string FormatTable(const CampaignPlan& plan, const std::vector<CampaignRow>& rows) {
  std::set<StatusCode> statuses;
  for (const CampaignRow& row : rows) {
    for (const auto& [status, count] : row.by_status) statuses.insert(status);
  }
  std::string out = "Noisy line: " + DescribePlan(plan) + "\n\n";
  char cell[64];
  out += "rate    downloads  with faults  faults |";
  for (StatusCode s : statuses) {
    std::snprintf(cell, sizeof cell, " %5d", s);
    out += cell;
  }
  out += " | reported ok  ok but flash differs  exit 0 without 20\n";
  const std::size_t rule = out.size() - out.rfind('\n', out.size() - 2) - 2;
  out += std::string(rule, '-') + "\n";
  for (const CampaignRow& row : rows) {
    std::snprintf(cell, sizeof cell, "1/%-5" PRIu32 " %9" PRIu32 "  %11" PRIu32 "  %6" PRIu64 " |",
                  row.rate, row.downloads, row.with_faults, row.faults);
    out += cell;
    for (StatusCode s : statuses) {
      const auto found = row.by_status.find(s);
      std::snprintf(cell, sizeof cell, " %5" PRIu32, found == row.by_status.end() ? 0 : found->second);
      out += cell;
    }
    std::snprintf(cell, sizeof cell, " | %11" PRIu32 "  %19" PRIu32 "  %17" PRIu32 "\n",
                  row.reported_success, row.false_success, row.success_without_20);
    out += cell;
  }
  out += "\nColumns under the status codes count downloads by final status (20: success).\n";
  for (const CampaignRow& row : rows) {
    if (row.failing.empty()) continue;
    std::snprintf(cell, sizeof cell, "1/%" PRIu32 " failing seeds:", row.rate);
    out += cell;
    for (const auto& [seed, status] : row.failing) {
      std::snprintf(cell, sizeof cell, " %" PRIu64 " (%d)", seed, status);
      out += cell;
    }
    out += "\n";
  }
  return out;
}

}  // namespace tkw::tools

#endif  // TKW_PROGRAMS_CAMPAIGN_H
