// The phases of a download as the line shows them, and the names the event
// stream (station/run_events.h) gives them and their stages. A header of its
// own, with nothing but data, so that the host tools' catalogue is made from
// it too (generators/catalogue_gen.cpp).
#ifndef TKW_STATION_RUN_PHASES_H
#define TKW_STATION_RUN_PHASES_H

#include <array>
#include <cstddef>

namespace tkw::station {

// In the order they come.
enum class RunPhase {
  kIdle,
  kLooking,        // the handshake of a stage
  kErasing,        // the modem's two erase reports
  kImage,          // the stage's image on its way
  kVerdict,        // waiting for the modem's verdict on the image
  kReset,          // the pause while the modem restarts into the loader
  kConfiguration,  // the commands of the configuration file
};

// The two stages of a download, as the events name them.
inline constexpr char kLoaderStageName[] = "loader";
inline constexpr char kCodeStageName[] = "code";

struct RunPhaseEntry {
  RunPhase phase;
  // Its name in the events.
  const char* name;
  // What a person reads for it (tkw-fleet's live table).
  const char* text;
  // Whether its events name the stage (kLoaderStageName, kCodeStageName).
  bool staged;
};

// Every phase, in the enumeration's order.
inline constexpr std::array<RunPhaseEntry, 7> kRunPhases = {{
    {RunPhase::kIdle, "idle", "idle", false},
    {RunPhase::kLooking, "looking", "looking for modem", true},
    {RunPhase::kErasing, "erasing", "erasing", true},
    {RunPhase::kImage, "image", "sending", true},
    {RunPhase::kVerdict, "verdict", "modem checking", true},
    {RunPhase::kReset, "reset", "modem reset", false},
    {RunPhase::kConfiguration, "config", "configuration", false},
}};

constexpr bool PhasesInEnumerationOrder() {
  for (std::size_t i = 0; i < kRunPhases.size(); ++i) {
    if (static_cast<std::size_t>(kRunPhases[i].phase) != i) return false;
  }
  return true;
}
static_assert(PhasesInEnumerationOrder(), "kRunPhases[phase] is the phase's entry");

constexpr const RunPhaseEntry& RunPhaseOf(RunPhase phase) {
  return kRunPhases[static_cast<std::size_t>(phase)];
}
constexpr const char* PhaseName(RunPhase phase) { return RunPhaseOf(phase).name; }

}  // namespace tkw::station

#endif  // TKW_STATION_RUN_PHASES_H
