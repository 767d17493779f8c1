// The disconnect diagnosis page's records and fragments: the page, its
// self-replacing episodes block, one episode's detail page and the
// diagnostics requests table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

// One diagnostics request as the table shows it; the label fields are
// empty when the device cannot be shown.
struct diagRow {
  std::string ID;
  std::string AccountID;
  std::string DeviceID;
  std::string Action;
  std::string Params;
  std::string Status;
  std::string CreatedBy;
  base::Time CreatedAt;
  std::optional<base::Time> DeliveredAt;
  base::Time ExpiresAt;
  std::string Hostname;
  std::string Note;
  std::string VirtualIP;
  std::string Endpoint;
  bool Focused = false;
  std::string DownloadURL;
};

struct diagData {
  baseData Frame;  // always zero: the table tests no capability
  std::vector<diagRow> Rows;
};

// An episode's own path: "/ui/disconnects/", its reporting device and its
// id, each one path segment (an id is unique only per device).
html::Url disconnectEpisodeURL(std::string_view reporterDeviceID, std::string_view id);

struct disconnectRow {
  std::string ID;
  std::string AccountID;
  std::string ReporterDeviceID;
  std::string ReporterHostname;
  std::string ReporterNote;
  std::string PeerHostname;
  std::string PeerNote;
  std::string Subject;
  std::string StartedText;
  std::string DurationText;
  std::string Trigger;
  bool Recovered = false;
  bool Ongoing = false;
  std::int64_t SampleCount = 0;
  bool CanViewDetail = false;
  bool CanManage = false;
};

struct disconnectDeviceOpt {
  std::string ID;
  std::string Hostname;
  std::string Note;
};

struct disconnectsData : baseData {
  std::vector<disconnectRow> Episodes;
  std::vector<disconnectDeviceOpt> Devices;
  std::string SelectedDevice;
  std::string SelectedSince;
  std::int64_t Page = 0;
  std::int64_t PageDisplay = 1;
  std::int64_t TotalPages = 1;
  bool HasPrev = false;
  bool HasNext = false;
  std::string RefreshURL;
  std::string PrevURL;
  std::string NextURL;
  std::string ExportURL;
  std::string ActionQuery;  // "?" and the current page's query, or empty
  bool ShowAll = false;
  std::string OwnAccountID;
  std::map<std::string, std::string> AccountEmail;  // filled only when ShowAll
  std::int64_t RetentionDays = 0;
  diagData Diag;
};

struct disconnectDetailData : baseData {
  std::string ReporterHostname;
  std::string ReporterNote;
  std::string PeerHostname;
  std::string PeerNote;
  std::string Subject;
  std::string Trigger;
  std::string RecoveryNote;
  std::string StartedText;
  std::string DurationText;
  bool Recovered = false;
  bool Ongoing = false;
  std::int64_t SampleCount = 0;
  std::string DownloadURL;
};

void disconnects(html::Builder& b, const disconnectsData& d);
void disconnects_body(html::Builder& b, const disconnectsData& d);
void disconnect_detail(html::Builder& b, const disconnectDetailData& d);
void diag_rows(html::Builder& b, const diagData& d);

}  // namespace webui::templates
