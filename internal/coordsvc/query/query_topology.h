// The read models of the topology page (Query's Topology, PairPolicies,
// DialOverrides and DialOverrideDeviceOpts; query_topology.cpp): the links
// as devices reported them, the pair link policies and the relay dial
// overrides, each row with the names of the devices it concerns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/protocol/devices.h"
#include "internal/store/dialoverrides.h"
#include "internal/store/linkstatus.h"
#include "internal/store/pairs.h"

namespace coordsvc {

// One link as a device reported it (the store row without the relay
// congestion facts).
struct LinkStatusRow {
  std::string ReporterDeviceID;
  std::string PeerDeviceID;
  std::string Mode;
  std::optional<base::Time> LastHandshake;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::string Endpoint;
  base::Time ReportedAt;
  std::int64_t DirectRTTms = 0;
  std::uint64_t RxRateBps = 0;
  std::uint64_t TxRateBps = 0;
  std::string RelayRegion;
  std::int64_t RelayRTTms = 0;
  std::int64_t LossPct = 0;
  std::int64_t RelayLossPct = 0;
  std::int64_t DirectJitterMs = 0;
  std::int64_t RelayJitterMs = 0;
  std::string LinkState;
  bool Settled = false;
  std::uint64_t RaddrMatchTotal = 0;
  std::uint64_t RaddrMismatchTotal = 0;
};
LinkStatusRow LinkStatusRowOf(const store::LinkStatusRow& r);

using PairLinkPolicy = store::PairLinkPolicy;
using DerpDialOverride = store::DerpDialOverride;

struct TopologyView {
  bool Fleet = false;
  std::string Account;
  std::vector<AccountRef> Accounts;  // fleet only, by e-mail
  std::vector<protocol::Device> Devices;
  std::vector<LinkStatusRow> Links;
  std::map<std::string, bool> SharedDevIDs;
  std::map<std::string, std::string> SharedFromEmail;
  // Every policy of the system; only those between shown devices concern
  // the page.
  std::vector<PairLinkPolicy> PairPolicies;
};

struct PairPolicyRow {
  PairLinkPolicy Policy;
  std::string HostnameA;
  std::string NoteA;
  std::string HostnameB;
  std::string NoteB;
};

struct DialOverrideRow {
  DerpDialOverride Override;
  bool DeviceResolved = false;
  std::string Hostname;
  std::string Note;
  std::map<std::string, std::string> DialActual;
};

}  // namespace coordsvc
