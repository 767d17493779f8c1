// The records of the servers page: the backups card, the device-proof
// card, and the page with its body fragment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

// One backup copy; the time and the byte count are kept for sorting and
// summing.
struct backupEntry {
  std::string Name;
  std::string When;
  std::string Size;
  std::string Version;
  base::Time ModTime;
  std::int64_t Bytes = 0;
};

struct backupGroup {
  std::string Label;
  std::int64_t Count = 0;
  std::string TotalSize;
  std::string Range;  // "2006-01-02 → 2006-01-02", empty without entries
  std::vector<backupEntry> Entries;
  std::string Err;
};

// The backups card (outside the page's live body).
void servers_backups(html::Builder& b, const std::vector<backupGroup>& groups);

// "servers_device_proof": the switch of require_device_proof with the
// legacy-row count; rendered without the console frame.
struct deviceProofCard {
  html::Secret CSRF;
  bool IsReadOnly = false;
  bool On = false;
  std::string ReadErr;
  std::int64_t LegacyRows = 0;
  std::string LegacyErr;
};
void servers_device_proof(html::Builder& b, const deviceProofCard& c);

// ---- the page

struct networkStats {
  std::int64_t Accounts = 0;
  std::int64_t Devices = 0;
  std::int64_t Online = 0;
  std::int64_t VIPUsed = 0;
  std::int64_t VIPCapacity = 0;  // 0: the overlay range is not usable
  std::int64_t Reclaimable = 0;
};

// One role on a machine: Kind "coord" fills the coordinator fields, "relay"
// the traffic relay's.
struct roleCard {
  std::string Kind;
  std::string Version;
  std::vector<std::string> Listeners;
  std::string OverlayCIDR;
  std::string IPv6Prefix;
  std::string Release;
  bool MTLS = false;
  std::string Uptime;

  std::string Host;
  std::string RegionID;
  std::string RegionName;
  std::int64_t Port = 0;
  bool Reachable = false;
  double RTTms = 0;
  std::string RelayVersion;
  std::int64_t DevicesUsing = 0;
  double Conns = 0;
  double BytesFwd = 0;
  double PktsFwd = 0;
  double StunServed = 0;
  std::string ProbeErr;
  std::string ScrapeErr;
};

struct machineCard {
  std::string Host;
  std::vector<roleCard> Roles;
};

struct settingsForm {
  std::string OnlineThreshold;
  std::string VIPRetention;
  bool OpenRegistration = false;
  std::string ReleaseFleetConcurrency;
  std::string ReleaseManualConcurrency;
  std::string ReleaseDownloadWait;
  std::string DefaultFleetConcurrency;
  std::string DefaultManualConcurrency;
  std::string DefaultDownloadWait;
};

// One registered terminal gateway host as the host card shows it.
struct termgwHostRow {
  std::string ID;
  std::string Name;
  std::string URL;
  bool HasSecret = false;
  std::string UpdatedAt;  // local "2006-01-02 15:04:05"
  std::string PublicEntry;
  std::string EdgeLabel;
};

// One relay-entry record of the settings ("host_id", "entry_id", "url").
struct relayEntryRow {
  std::string HostID;
  std::string EntryID;
  std::string URL;
};

// One labelled host on both axes of the relay-entry matrix.
struct relayAxisHost {
  std::string ID;
  std::string Label;
  std::string Name;
};

// One ordered pair: the target is reached through the relay's front door.
struct relayMatrixCell {
  std::string Target;
  std::string Relay;
  bool Diagonal = false;  // target and relay are one host
  bool Opened = false;    // an entry exists for the pair
  std::string URL;        // the derived entry URL; "" on the diagonal or when it cannot be derived
};

struct relayMatrixRow {
  relayAxisHost Target;
  std::vector<relayMatrixCell> Cells;
};

// "servers" and "servers_body".
struct serversView : baseData {
  std::string GeneratedAt;
  networkStats Network;
  std::vector<machineCard> Machines;
  settingsForm Settings;
  std::vector<std::string> CoordServers;
  std::vector<termgwHostRow> TermgwHosts;
  std::vector<relayEntryRow> RelayEntries;
  bool RelayEnabled = false;
  std::string RelayEntriesErr;
  std::string TermgwHostsErr;
  // The relay-entry matrix: the labelled hosts and one row per target.
  std::vector<relayAxisHost> RelayAxis;
  std::vector<relayMatrixRow> RelayMatrix;
  std::vector<backupGroup> Backups;  // the full page only
};
void servers(html::Builder& b, const serversView& v);
void servers_body(html::Builder& b, const serversView& v);
// "servers_termgw_hosts": the host card inside the body.
void servers_termgw_hosts(html::Builder& b, const serversView& v);
// The relay-entry card inside the body: the fleet switch and the matrix.
void servers_relay_entries(html::Builder& b, const serversView& v);

}  // namespace webui::templates
