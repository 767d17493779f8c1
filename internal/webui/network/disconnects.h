// The disconnect diagnosis page, its exports and the diagnostics requests:
// the handlers, free functions of the console server that the route table
// binds, and the pieces that need no server (query and paging arithmetic,
// the file names and the CSV cells).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/query/query_disconnects.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/reports.h"
#include "internal/webui/network/templates/disconnects.h"

namespace webui {

class server;

// The disconnect diagnosis page: the page, its body (also the answer of
// delete and clear), the detail page, the CSV export and one episode's
// text dump.
void getDisconnects(server& s, httpd::Request& r, httpd::Response& w);
void getDisconnectsBody(server& s, httpd::Request& r, httpd::Response& w);
void postDeleteDisconnect(server& s, httpd::Request& r, httpd::Response& w);
void postClearDisconnects(server& s, httpd::Request& r, httpd::Response& w);
void getDisconnectDetail(server& s, httpd::Request& r, httpd::Response& w);
void getDisconnectsExport(server& s, httpd::Request& r, httpd::Response& w);
void getDisconnectDownload(server& s, httpd::Request& r, httpd::Response& w);

// Diagnostics requests (diag.cpp): queue one for a device, the
// account's newest 50 as table rows, the table, one request's download.
void postDiag(server& s, httpd::Request& r, httpd::Response& w);
base::Result<std::vector<templates::diagRow>> buildDiagRows(server& s, httpd::Request& r, std::string_view accountID);
void getDiagRows(server& s, httpd::Request& r, httpd::Response& w);
void getDiagDownload(server& s, httpd::Request& r, httpd::Response& w);

// Episodes per page.
inline constexpr std::int64_t kDisconnectPageSize = 50;

struct disconnectFilter {
  std::string Device;
  std::string Since;
  std::string Scope;
};

// The first URL-query value of device, since and scope ("" when absent).
disconnectFilter disconnectFilterParams(const httpd::Request& r);

// The first "page" value as a decimal number; missing, not a number,
// negative or too large for 64 bits: 0.
std::int64_t parsePage(const httpd::Request& r);

// The offset of a page. A page whose offset does not fit 64 bits is far
// past the last one: it gets the largest offset, which lists nothing.
std::int64_t pageOffset(std::int64_t page);

// "1h", "24h", "7d", "15d" before now; anything else the zero time (no
// bound).
base::Time sinceFromPreset(std::string_view preset, base::Time now);

// The non-empty keys (page only above 0) as a URL query, keys sorted:
// device, page, scope, since.
std::string disconnectQuery(std::string_view device, std::string_view since, std::string_view scope,
                            std::int64_t page);

struct episodeProgressText {
  bool Ongoing = false;
  std::string Duration;
};
// A closed episode: its stored duration; an open one: now minus its start.
episodeProgressText episodeProgress(base::Time now, const coordsvc::DisconnectEpisode& ep);

// The whole seconds an episode lasted: stored when closed, running (cut
// off, never negative) when open.
std::int64_t episodeSeconds(base::Time now, const coordsvc::DisconnectEpisode& ep);

// The samples that decode from the stored text (a JSON list); elements
// that do not decode, or text that is no list, are left out.
std::vector<protocol::DisconnectSample> decodeSamples(std::string_view samplesJSON);
std::int64_t sampleCount(std::string_view samplesJSON);

// Every byte below 0x20, every double quote and every backslash replaced
// by "_", for a file name inside a quoted Content-Disposition.
std::string safeDownloadName(std::string_view id);

// The CSV cell of a text the agent or a user chose: a text that a
// spreadsheet would run as a formula (first character "=", "+", "-", "@",
// tab or carriage return) is prefixed with a single quote; then quoted
// when it holds a comma, a double quote, a line break or starts with a
// space (double quotes doubled).
void csvText(std::string& out, std::string_view v);
// A cell the server wrote itself (numbers, times, fixed words): quoted
// when needed, never prefixed.
void csvPlain(std::string& out, std::string_view v);

// The agent diagnostics the console may queue: a diagnostic action that
// is neither a server log tail (admin listener only) nor a control action.
bool isConsoleDiagAction(std::string_view action);
// The act that lets a viewer see the label of a request about a device
// outside its account.
std::string_view diagRowFallbackAct(std::string_view action);

// Source and target names of the files: the resolved host name, else the
// device id; the target "coord" for an episode without a peer device.
std::string episodeSourceName(const coordsvc::DisconnectRow& r);
std::string episodeTargetName(const coordsvc::DisconnectRow& r);

// A body written through a fixed buffer: each full buffer is handed to the
// response, the rest on Finish. A failed write is not reported (the status
// is already on its way) but remembered, so a writer can stop early.
class chunkedBody {
 public:
  static constexpr std::size_t kSize = 4096;
  explicit chunkedBody(httpd::Response& w) : w_(w) { buf_.reserve(kSize * 2); }
  // The buffer to append to; call Spill after appending.
  std::string& buf() { return buf_; }
  void Spill() {
    if (buf_.size() >= kSize) flushBuf();
  }
  void Put(std::string_view s) {
    buf_.append(s);
    Spill();
  }
  void Finish() {
    if (!buf_.empty()) flushBuf();
    (void)w_.Flush();
  }
  // Whether a write to the client failed (it left); later writes go nowhere.
  bool WriteFailed() const { return write_failed_; }

 private:
  void flushBuf();
  httpd::Response& w_;
  std::string buf_;
  bool write_failed_ = false;
};

}  // namespace webui
