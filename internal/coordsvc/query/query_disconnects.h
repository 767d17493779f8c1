// The read models of the disconnects page (Query's Disconnects* and
// DisconnectEpisode*; query_disconnects.cpp): the filter a page asks
// with, the episodes as stored, one row per episode with the names of its
// reporter and peer, and the device index that names them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/store/episodes.h"

namespace coordsvc {

struct DisconnectFilter {
  bool AllAccounts = false;
  std::string DeviceID;  // reporter or peer; empty for all devices
  base::Time Since;      // zero: no bound
  std::int64_t Limit = 0;   // 0 or less: no limit
  std::int64_t Offset = 0;  // only with a limit
};

// One episode as stored, without its report time.
struct DisconnectEpisode {
  std::string ID;
  std::string AccountID;
  std::string ReporterDeviceID;
  std::optional<std::string> PeerDeviceID;
  std::string Subject;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while open
  std::int64_t DurationSec = 0;
  bool Recovered = false;
  std::string Trigger;
  std::string RecoveryNote;
  std::string SamplesJSON;
};
DisconnectEpisode toDisconnectEpisode(const store::DisconnectEpisodeRow& r);

struct DisconnectRow {
  DisconnectEpisode Episode;
  std::string ReporterHostname;
  std::string ReporterNote;
  bool ReporterResolved = false;
  std::string PeerHostname;
  std::string PeerNote;
  bool PeerResolved = false;
};

struct DisconnectDeviceRef {
  std::string ID;
  std::string Hostname;
  std::string Note;
};

struct DisconnectsView {
  std::vector<DisconnectRow> Rows;
  std::vector<DisconnectDeviceRef> Devices;
  std::string SelectedDevice;
  std::int64_t Total = 0;
  std::map<std::string, std::string> AccountEmail;  // all-accounts mode
  bool ShowAll = false;
};

// Host names and notes of a device list, by id.
class disconnectDeviceIndex {
 public:
  explicit disconnectDeviceIndex(const std::vector<protocol::Device>& devices);
  // The id when known, else "" (the filter is dropped, not refused).
  std::string effectiveDeviceID(std::string_view id) const;
  DisconnectRow row(const store::DisconnectEpisodeRow& ep) const;

 private:
  std::map<std::string, std::string, std::less<>> host_;
  std::map<std::string, std::string, std::less<>> note_;
};

}  // namespace coordsvc
