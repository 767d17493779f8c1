// The disconnect diagnosis page: the filtered, paged episodes with their
// self-replacing block, one episode's detail page, delete and clear, the
// CSV export of every match and the text dump of one episode.
//
// An episode is addressed by its reporting device and its id (an id is
// the agent's own, unique per device only). Every delete, detail and dump
// reads the episode's owner first and authorises the act on that account;
// a refusal answers like a missing episode, so no viewer learns which ids
// exist elsewhere.
#include "internal/webui/network/disconnects.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <optional>
#include <span>

#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/network/templates/disconnects.h"
#include "internal/webui/devices/devices_view.h"

namespace webui {

namespace {

// Serves the stored disconnect episodes as a page, a replaceable block, a detail page and two
// kinds of file. disconnectsData turns filter and page number into everything the list shows, and
// the full page, the block and the answers to delete and clear are all rendered from it. Detail
// and dump both pass through loadViewableEpisode, which writes the refusal itself. The export
// shares the filter but not the paging, and streams its rows through a callback. Helpers such as
// episodeProgress and sampleCount keep the views in agreement on what an episode is.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The first of repeated keys wins. A missing key and an empty one look the same to the caller.
std::string firstQuery(const httpd::Request& r, std::string_view key) {
  auto vs = r.QueryValues(key);
  return vs.empty() ? std::string() : std::move(vs.front());
}

// The page number comes from the URL and may be the largest 64-bit value, where adding one would
// be signed overflow.
std::int64_t plusOne(std::int64_t v) { return v == kMaxInt64 ? v : v + 1; }

// "/path" and "?" query, or the path alone for an empty query.
std::string withQuery(std::string_view path, const std::string& query) {
  std::string out(path);
  if (!query.empty()) out.append("?").append(query);
  return out;
}

// "20060102-150405" of the UTC time.
std::string compactStamp(base::Time t) {
  const std::string s = t.FormatRFC3339();  // 2006-01-02T15:04:05Z
  // The last piece below ends at index 18, so a shorter string is returned whole; substr would
  // throw on a start beyond its end.
  if (s.size() < 19) return s;
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
         s.substr(17, 2);
}

// Commas, quotes and line breaks would split a cell, and a leading blank could be trimmed by a
// reader. A lone "\." is quoted because PostgreSQL's CSV import may take it as the end of the
// data.
bool csvNeedsQuotes(std::string_view v) {
  if (v.empty()) return false;
  if (v == "\\.") return true;
  if (v.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return v.front() == ' ' || v.front() == '\t';
}

// Prefix and value are judged as one cell, and the prefix goes inside the quotes. Quotes in the
// value are doubled, so a"b becomes "a""b". The prefix is copied as it is and must hold no quote
// itself.
void csvCell(std::string& out, std::string_view prefix, std::string_view v) {
  const bool quote = prefix.empty() ? csvNeedsQuotes(v) : csvNeedsQuotes(std::string(prefix).append(v));
  if (!quote) {
    out.append(prefix).append(v);
    return;
  }
  out.push_back('"');
  out.append(prefix);
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

disconnectFilter disconnectFilterParams(const httpd::Request& r) {
  // Nothing is validated here: an unknown "since" later means no preset, and a scope other than
  // "all" is treated like none.
  return {.Device = firstQuery(r, "device"), .Since = firstQuery(r, "since"), .Scope = firstQuery(r, "scope")};
}

std::int64_t parsePage(const httpd::Request& r) {
  // Pages count from 0, which is also the result for a value that does not parse.
  return formInt(firstQuery(r, "page"), 0).value_or(0);
}

// Negative pages start at the first row. The division tests for overflow before the
// multiplication, so a huge page gives the largest offset instead of a wrapped one.
std::int64_t pageOffset(std::int64_t page) {
  if (page <= 0) return 0;
  if (page > kMaxInt64 / kDisconnectPageSize) return kMaxInt64;
  return page * kDisconnectPageSize;
}

// "7d" gives the moment 168 hours before now. An empty or unknown preset gives a default Time,
// which goes into the filter as it is.
base::Time sinceFromPreset(std::string_view preset, base::Time now) {
  using std::chrono::hours;
  if (preset == "1h") return now.Add(hours(1) * -1);
  if (preset == "24h") return now.Add(hours(24) * -1);
  if (preset == "7d") return now.Add(hours(24 * 7) * -1);
  if (preset == "15d") return now.Add(hours(24 * 15) * -1);
  return {};
}

// Empty fields and page 0 are left out, so the first page without a filter gives an empty string
// and withQuery then adds no "?".
std::string disconnectQuery(std::string_view device, std::string_view since, std::string_view scope,
                            std::int64_t page) {
  base::Values q;
  if (!device.empty()) q.Set("device", std::string(device));
  if (!since.empty()) q.Set("since", std::string(since));
  if (!scope.empty()) q.Set("scope", std::string(scope));
  if (page > 0) q.Set("page", std::to_string(page));
  return q.Encode();
}

// An ended episode keeps its recorded duration, while an open one is measured up to now: started
// 90 seconds ago, it gives 90. A start later than now, as with clocks that disagree, gives 0.
std::int64_t episodeSeconds(base::Time now, const coordsvc::DisconnectEpisode& ep) {
  if (ep.EndedAt) return ep.DurationSec;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(ep.StartedAt)).count();
  return secs < 0 ? 0 : secs;
}

// Ongoing depends on the missing end time alone, not on Recovered, because an episode can end
// without having recovered.
episodeProgressText episodeProgress(base::Time now, const coordsvc::DisconnectEpisode& ep) {
  if (ep.EndedAt) return {.Ongoing = false, .Duration = humanizeDuration(std::chrono::seconds(ep.DurationSec))};
  return {.Ongoing = true, .Duration = humanizeDuration(now.Sub(ep.StartedAt))};
}

// Damaged data shortens the list and is not reported. Empty text or a value that is no array gives
// no samples.
std::vector<protocol::DisconnectSample> decodeSamples(std::string_view samplesJSON) {
  std::vector<protocol::DisconnectSample> out;
  if (samplesJSON.empty()) return out;
  (void)base::json::DecodeValue(samplesJSON, [&](const base::json::Val& v) -> base::Result<void> {
    if (!v.IsArray()) return {};
    return v.Each([&](std::string_view, const base::json::Val& e) -> base::Result<void> {
      protocol::DisconnectSample s;
      // An element that cannot be read is skipped and success is still returned, so the ones after
      // it are read: three elements with a bad second give two samples.
      if (base::json::Read(e, &s)) out.push_back(std::move(s));
      return {};
    });
  });
  return out;
}

// Counts the samples that decode, not the array's elements, so the number agrees with what the
// episode's text dump prints. Each call decodes the whole text.
std::int64_t sampleCount(std::string_view samplesJSON) {
  return static_cast<std::int64_t>(decodeSamples(samplesJSON).size());
}

std::string safeDownloadName(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    // Quotes, backslashes and control characters would break the quoted file name in the
    // Content-Disposition header. The cast matters where char is signed: without it the bytes of
    // UTF-8 letters would be negative and be replaced as well.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') c = '_';
  }
  return out;
}

// Spreadsheets may run a cell that begins with one of these characters as a formula. The
// apostrophe turns it into text, so "=1+1" is written as '=1+1. Use this for names and other text
// that comes from outside.
void csvText(std::string& out, std::string_view v) {
  const bool formula = !v.empty() && (v.front() == '=' || v.front() == '+' || v.front() == '-' ||
                                      v.front() == '@' || v.front() == '\t' || v.front() == '\r');
  csvCell(out, formula ? "'" : "", v);
}

// Adds no apostrophe, so it suits only values whose form the server itself decides, such as a
// formatted time.
void csvPlain(std::string& out, std::string_view v) { csvCell(out, "", v); }

// A reporter that could not be resolved to a device is shown by its id, so the column is not left
// blank for lack of a hostname.
std::string episodeSourceName(const coordsvc::DisconnectRow& r) {
  return r.ReporterResolved ? r.ReporterHostname : r.Episode.ReporterDeviceID;
}

std::string episodeTargetName(const coordsvc::DisconnectRow& r) {
  // An episode without a peer concerns the link to the coordinator, hence the fixed name. The test
  // must come first, since the last line dereferences the peer id.
  if (!r.Episode.PeerDeviceID) return "coord";
  return r.PeerResolved ? r.PeerHostname : *r.Episode.PeerDeviceID;
}

namespace {

// The episode's fields that its list row and its detail page both show.
template <typename View>
void fillEpisodeView(View& out, const coordsvc::DisconnectRow& row, base::Time now) {
  const coordsvc::DisconnectEpisode& ep = row.Episode;
  out.ReporterHostname = episodeSourceName(row);
  // The note is shown only when the name was resolved too, so a bare id does not stand next to a
  // stray note.
  out.ReporterNote = row.ReporterResolved ? row.ReporterNote : "";
  out.PeerHostname = episodeTargetName(row);
  out.PeerNote = ep.PeerDeviceID && row.PeerResolved ? row.PeerNote : "";
  out.Subject = ep.Subject;
  out.Trigger = ep.Trigger;
  out.Recovered = ep.Recovered;
  out.StartedText = humanizeAge(now.Sub(ep.StartedAt));
  auto progress = episodeProgress(now, ep);
  out.Ongoing = progress.Ongoing;
  out.DurationText = std::move(progress.Duration);
  out.SampleCount = sampleCount(ep.SamplesJSON);
}

}  // namespace

void chunkedBody::flushBuf() {
  // The failure is only remembered, for WriteFailed to report later. The buffer is emptied even
  // then, so output for a client that has left does not pile up.
  if (!w_.Write(buf_)) write_failed_ = true;
  buf_.clear();
}

// ---------------------------------------------------------------------------
// The page

namespace {

// The page's data for a filter and page.
base::Result<templates::disconnectsData> disconnectsData(server& s, httpd::Request& r, std::string_view active,
                                                         const disconnectFilter& filter, std::int64_t page) {
  auto frame = s.baseData(r, active);
  if (!frame) return base::Fail(frame.error());
  templates::disconnectsData d;
  // Assigns just the base part of d; the fields of the list itself are filled in below.
  static_cast<webui::baseData&>(d) = std::move(*frame);
  const std::string own = accountIDFrom(r);
  const rbac::Subject who = subjectFrom(r);
  // One reading of the clock serves the preset's cutoff and all the rows, so their ages and
  // durations fit together.
  const base::Time now = s.svc().now();

  // AllAccounts is only the viewer's wish. The query also gets the subject, and the page later
  // follows v.ShowAll, not this flag.
  const coordsvc::DisconnectFilter f{.AllAccounts = filter.Scope == "all",
                                     .DeviceID = filter.Device,
                                     .Since = sinceFromPreset(filter.Since, now),
                                     .Limit = kDisconnectPageSize,
                                     .Offset = pageOffset(page)};
  auto view = s.svc().Query.Disconnects(r.ctx(), who, own, f);
  if (!view) return base::Fail(view.error());
  coordsvc::DisconnectsView& v = view->Value;

  // Each button needs two rights: the one on the viewer's own account, asked once here, and the
  // one on the account of the row's episode. The detail and delete handlers authorise again, so
  // these flags only steer what is shown.
  const bool mayView = can(r, "disconnect.view@self");
  const bool mayManage = can(r, "disconnect.manage@self");
  d.Episodes.reserve(v.Rows.size());
  for (const coordsvc::DisconnectRow& row : v.Rows) {
    const coordsvc::DisconnectEpisode& ep = row.Episode;
    templates::disconnectRow out{.ID = ep.ID, .AccountID = ep.AccountID, .ReporterDeviceID = ep.ReporterDeviceID};
    fillEpisodeView(out, row, now);
    out.CanViewDetail = mayView && authorize(r, "disconnect.view", ep.AccountID);
    out.CanManage = mayManage && authorize(r, "disconnect.manage", ep.AccountID);
    d.Episodes.push_back(std::move(out));
  }
  d.Devices.reserve(v.Devices.size());
  for (auto& dev : v.Devices) d.Devices.push_back({std::move(dev.ID), std::move(dev.Hostname), std::move(dev.Note)});
  d.SelectedDevice = v.SelectedDevice;
  d.SelectedSince = filter.Since;

  d.Page = page;
  d.PageDisplay = plusOne(page);
  // Rounds up: one row more than a full page makes 2 pages. The lower bound of 1 keeps an empty
  // list at page 1 of 1.
  d.TotalPages = std::max<std::int64_t>(1, (v.Total + kDisconnectPageSize - 1) / kDisconnectPageSize);
  d.HasPrev = page > 0;
  // Page counts from 0, so with 3 pages the last one is 2 and has no next.
  d.HasNext = page < d.TotalPages - 1;
  // The lambda reads d.SelectedDevice when it is called, so that field must be set before the
  // first link is built.
  const auto query = [&](std::int64_t p) { return disconnectQuery(d.SelectedDevice, filter.Since, filter.Scope, p); };
  d.RefreshURL = withQuery("/ui/disconnects/body", query(page));
  d.PrevURL = withQuery("/ui/disconnects/body", query(page > 0 ? page - 1 : 0));
  d.NextURL = withQuery("/ui/disconnects/body", query(plusOne(page)));
  // Page 0 drops the page from the link, as the export covers all matches.
  d.ExportURL = withQuery("/ui/disconnects/export", query(0));
  const std::string current = query(page);
  // Carries filter and page on to a post, so that postDeleteDisconnect can answer with the same
  // view.
  d.ActionQuery = current.empty() ? "" : "?" + current;

  d.ShowAll = v.ShowAll;
  // The email is moved out of the view, which must not be asked for it again.
  if (v.ShowAll) d.AccountEmail = std::move(v.AccountEmail);
  d.OwnAccountID = own;
  d.RetentionDays = s.deps.DisconnectRetentionDays;
  return d;
}

}  // namespace

void getDisconnects(server& s, httpd::Request& r, httpd::Response& w) {
  auto d = disconnectsData(s, r, "disconnects", disconnectFilterParams(r), parsePage(r));
  if (!d) return failInternalErr(w, "disconnects page", d.error());
  // The rows are built before anything is rendered, so a failure here can still be answered as an
  // error.
  auto rows = buildDiagRows(s, r, accountIDFrom(r));
  if (!rows) return failInternalErr(w, "disconnects page diagnostics rows", rows.error());
  const std::string focus = firstQuery(r, "focus");
  // postDiag puts the new request's id into "focus". Without the parameter no row is marked, not
  // even one whose id is empty.
  for (auto& row : *rows) row.Focused = !focus.empty() && row.ID == focus;
  d->Diag = templates::diagData{.Frame = {}, .Rows = std::move(*rows)};
  render(r, w, 200, s.tmplV2, "disconnects", *d);
}

namespace {

// The page's body, also the answer of delete and clear.
void renderDisconnectsBody(server& s, httpd::Request& r, httpd::Response& w, const disconnectFilter& filter,
                           std::int64_t page) {
  auto d = disconnectsData(s, r, "disconnects", filter, page);
  if (!d) return failInternalErr(w, "disconnects body", d.error());
  render(r, w, 200, s.tmplV2, "disconnects_body", *d);
}

}  // namespace

void getDisconnectsBody(server& s, httpd::Request& r, httpd::Response& w) {
  renderDisconnectsBody(s, r, w, disconnectFilterParams(r), parsePage(r));
}

namespace {

// The episode a path names: its reporting device and its id.
struct episodePath {
  std::string device, id;
  store::DisconnectEpisodeKey key() const { return {device, id}; }
};
episodePath episodeOfPath(const httpd::Request& r) { return {r.PathValue("device"), r.PathValue("id")}; }

}  // namespace

void postDeleteDisconnect(server& s, httpd::Request& r, httpd::Response& w) {
  const episodePath ep = episodeOfPath(r);
  // The owner comes first because the right is checked on the episode's account. A failed lookup
  // gets the same 404 as a refusal, and only an unexpected error leaves a trace in the log.
  auto owner = s.deps.Store->DisconnectEpisodeOwner(r.ctx(), ep.key());
  if (!owner) {
    if (!base::Is(owner.error(), store::ErrNotFound))
      base::Logf("webui: disconnect delete: owner lookup: {}", owner.error().Text());
    return failNotFound(w, "not found");
  }
  if (!authorize(r, "disconnect.manage", *owner)) return failNotFound(w, "not found");
  if (auto res = s.svc().Devices.DeleteDisconnectEpisode(r.ctx(), subjectFrom(r), ep.key(), *owner); !res) {
    // The episode may vanish between the owner lookup and this call, for instance through a second
    // click, so a missing one is no internal error.
    if (base::Is(res.error(), store::ErrNotFound)) return failNotFound(w, "not found");
    base::Logf("webui: disconnect delete: {}", res.error().Text());
    return failInternal(w, "delete failed");
  }
  // Filter and page are read from the query of the post itself, so the block comes back as the
  // viewer had it.
  getDisconnectsBody(s, r, w);
}

void postClearDisconnects(server& s, httpd::Request& r, httpd::Response& w) {
  // Clears the viewer's own account whatever filter is set. With scope "all", episodes of other
  // accounts can therefore still appear in the answer.
  if (auto res = s.svc().Devices.DeleteDisconnectEpisodesForAccount(r.ctx(), subjectFrom(r), accountIDFrom(r)); !res) {
    base::Logf("webui: disconnect clear: {}", res.error().Text());
    return failInternal(w, "clear failed");
  }
  // The old page number means nothing once the rows are gone, so the view returns to the first
  // page and keeps the filter.
  renderDisconnectsBody(s, r, w, disconnectFilterParams(r), 0);
}

namespace {

// The episode of the path when the viewer may view it; otherwise the
// refusal is written (404 for missing, foreign and vanished ones).
std::optional<coordsvc::DisconnectRow> loadViewableEpisode(server& s, httpd::Request& r, httpd::Response& w) {
  const episodePath ep = episodeOfPath(r);
  const rbac::Subject who = subjectFrom(r);
  auto owner = s.svc().Query.DisconnectEpisodeOwner(r.ctx(), who, ep.key());
  // Once this function returns empty the answer has been written, so callers must return without
  // touching the response.
  if (!owner || !authorize(r, "disconnect.view", *owner)) {
    if (!owner && coordsvc::CodeOf(owner.error()) != "not_found")
      base::Logf("webui: disconnect episode owner: {}", owner.error().Text());
    failNotFound(w, "not found");
    return std::nullopt;
  }
  // A second read, now bound to the owner just authorised. It can still find nothing if the
  // episode was deleted in between.
  auto row = s.svc().Query.DisconnectEpisode(r.ctx(), who, ep.key(), *owner);
  if (!row) {
    if (coordsvc::CodeOf(row.error()) == "not_found") {
      failNotFound(w, "not found");
    } else {
      failInternalErr(w, "disconnect episode", row.error());
    }
    return std::nullopt;
  }
  return std::move(*row);
}

}  // namespace

void getDisconnectDetail(server& s, httpd::Request& r, httpd::Response& w) {
  auto frame = s.baseData(r, "disconnects");
  if (!frame) return failInternalErr(w, "disconnect detail frame", frame.error());
  auto row = loadViewableEpisode(s, r, w);
  if (!row) return;
  const coordsvc::DisconnectEpisode& ep = row->Episode;
  const base::Time now = s.svc().now();
  templates::disconnectDetailData d;
  static_cast<webui::baseData&>(d) = std::move(*frame);
  fillEpisodeView(d, *row, now);
  d.RecoveryNote = ep.RecoveryNote;
  // The link needs the reporting device as well as the id, because the download handler finds the
  // episode by both.
  d.DownloadURL = templates::disconnectEpisodeURL(ep.ReporterDeviceID, ep.ID).path("/download").str();
  render(r, w, 200, s.tmplV2, "disconnect_detail", d);
}

// ---------------------------------------------------------------------------
// The files

void getDisconnectsExport(server& s, httpd::Request& r, httpd::Response& w) {
  auto frame = s.baseData(r, "disconnects");
  if (!frame) return failInternalErr(w, "disconnects export frame", frame.error());
  const disconnectFilter filter = disconnectFilterParams(r);
  const base::Time now = s.svc().now();
  // Limit and offset are left unset, unlike on the page.
  const coordsvc::DisconnectFilter f{.AllAccounts = filter.Scope == "all",
                                     .DeviceID = filter.Device,
                                     .Since = sinceFromPreset(filter.Since, now)};
  // The status goes out with the first rows: a failure before them is
  // still a clean error answer.
  std::optional<chunkedBody> out;
  // Runs once, either before the first chunk or after an export without rows. The headers must be
  // set before WriteHeader sends them.
  const auto start = [&] {
    w.Header().Set("Content-Type", "text/csv; charset=utf-8");
    w.Header().Set("Content-Disposition", "attachment; filename=\"disconnects-" + compactStamp(now) + ".csv\"");
    w.WriteHeader(200);
    out.emplace(w);
    out->Put(kBOM);
    // These eight columns must stay in the order in which write appends its cells.
    out->Put("源,目标,主题,开始时间,时长(秒),已恢复,触发,样本数\n");
  };
  // The rows come a chunk at a time, so that memory stays flat however
  // many match and no reader is held while the client reads.
  const auto write = [&](std::span<const coordsvc::DisconnectRow> rows) -> base::Result<void> {
    if (!out) start();
    // The cells are appended straight to the body's buffer. The reference stays good across
    // flushes, because flushBuf clears the buffer and does not replace it.
    std::string& b = out->buf();
    for (const coordsvc::DisconnectRow& row : rows) {
      const coordsvc::DisconnectEpisode& ep = row.Episode;
      csvText(b, episodeSourceName(row));
      b.push_back(',');
      csvText(b, episodeTargetName(row));
      b.push_back(',');
      csvText(b, ep.Subject);
      b.push_back(',');
      csvPlain(b, ep.StartedAt.FormatRFC3339());
      b.push_back(',');
      fmt::format_to(std::back_inserter(b), "{}", episodeSeconds(now, ep));
      b.push_back(',');
      // No end time means still ongoing; only an ended episode is split into recovered and not
      // recovered.
      b.append(!ep.EndedAt ? "进行中(未恢复)" : ep.Recovered ? "是" : "否");
      b.push_back(',');
      csvText(b, ep.Trigger);
      b.push_back(',');
      fmt::format_to(std::back_inserter(b), "{}\n", sampleCount(ep.SamplesJSON));
      out->Spill();
    }
    // Returning an error makes a lost client end the export as a failure, which the code after the
    // call tells apart through WriteFailed.
    if (out->WriteFailed()) return base::Fail(base::Error("the client left"));
    return {};
  };
  auto res = s.svc().Query.DisconnectsExport(r.ctx(), subjectFrom(r), accountIDFrom(r), f, write);
  // Without out no header has been sent, so an ordinary error answer is still possible.
  if (!res && !out) return failInternalErr(w, "disconnects export", res.error());
  if (!res) {
    // The status is sent: the connection closes with the file cut short,
    // so the client does not take it for whole.
    if (!out->WriteFailed()) base::Logf("webui: disconnects export: {}", res.error().Text());
    w.Abort();
    return;
  }
  // With no matches write may not have run, and the client then gets a file with just the heading
  // row.
  if (!out) start();
  out->Finish();
}

void getDisconnectDownload(server& s, httpd::Request& r, httpd::Response& w) {
  auto row = loadViewableEpisode(s, r, w);
  if (!row) return;
  const coordsvc::DisconnectEpisode& ep = row->Episode;
  // Decoded once for both the count and the blocks below, so the two agree.
  const auto samples = decodeSamples(ep.SamplesJSON);
  const base::Time now = s.svc().now();
  const auto progress = episodeProgress(now, ep);
  const auto tf = [](bool v) { return v ? "true" : "false"; };

  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"disconnect-" + safeDownloadName(ep.ID) + ".txt\"");
  w.WriteHeader(200);
  chunkedBody out(w);
  out.Put(kBOM);
  const auto line = [&]<typename... A>(fmt::format_string<A...> f, A&&... args) {
    // Formats into the same buffer that Put fills, so lines and the mark before them keep their
    // order. The format string is checked against its arguments at compile time.
    fmt::format_to(std::back_inserter(out.buf()), f, std::forward<A>(args)...);
    out.Put("\n");
  };
  line("断连事件 {}", ep.ID);
  line("源: {}", episodeSourceName(*row));
  line("目标: {}", episodeTargetName(*row));
  line("主题: {}", ep.Subject);
  line("开始: {}", ep.StartedAt.FormatRFC3339());
  line("时长: {}", progress.Duration);
  line("触发: {}", ep.Trigger);
  if (progress.Ongoing) line("状态: ⚠️ 进行中 —— 这条链路【此刻】仍然是断的(仍未结束)");
  line("已恢复: {}", tf(ep.Recovered));
  if (!ep.RecoveryNote.empty()) line("恢复说明: {}", ep.RecoveryNote);
  line("样本数: {}", samples.size());
  if (progress.Ongoing) {
    line("⚠️ 样本止于故障开始时刻:进行中的记录只带故障【前】的 pre-roll 样本,agent 不回填;"
         "链路恢复(或记录闭合)后会一次性补齐。");
  }
  line("");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const protocol::DisconnectSample& sample = samples[i];
    // Samples are numbered from 1 for the reader, though the index starts at 0.
    line("--- 样本 {} ---", i + 1);
    line("TS: {}", sample.TS.FormatRFC3339());
    line("CoordReachable: {}", tf(sample.CoordReachable));
    line("DerpConnected: {}", tf(sample.DerpConnected));
    line("Goroutines: {}", sample.Goroutines);
    line("HostLoad1: {:.2f}", sample.HostLoad1);
    line("HostLoadOK: {}", tf(sample.HostLoadOK));
    line("LinkState: {}", sample.LinkState);
    line("DirectRTTms: {}", sample.DirectRTTms);
    line("RelayRTTms: {}", sample.RelayRTTms);
    line("LossPct: {}", sample.LossPct);
    // An absent peer list counts as empty, so the sample shows only its own lines. The loop runs
    // over a copy that lives until it ends.
    for (const protocol::DisconnectPeerSample& p :
         sample.Peers.value_or(std::vector<protocol::DisconnectPeerSample>{})) {
      // The round trip is rounded to whole milliseconds, so 12.6 prints as 13.
      line("  peer {}: probeOK={} rttMs={:.0f} handshakeAgeSec={} rxDelta={} txDelta={} mode={} endpoint={} "
           "EndpointChanged={}",
           p.PeerPublicKey, tf(p.ProbeOK), p.ProbeRTTMs, p.WGHandshakeAgeSec, p.RxDelta, p.TxDelta, p.Mode,
           p.Endpoint, tf(p.EndpointChanged));
    }
    line("");
  }
  out.Finish();
}

}  // namespace webui
