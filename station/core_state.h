// The downloader's module-level state as DOS leaves it when it loads the
// program: defaults and zeros. On DOS each run is a fresh load; on the host a
// test or a campaign may run the downloader many times in one process.
#ifndef TKW_STATION_CORE_STATE_H
#define TKW_STATION_CORE_STATE_H

namespace tkw {

void ResetCoreState();

// What the downloader's state says for an observer on the host (the run's
// event stream): its current status, and the bit rate its settings ask for.
int CoreCurrentStatus();
unsigned long CoreBitRate();

}  // namespace tkw

#endif  // TKW_STATION_CORE_STATE_H
