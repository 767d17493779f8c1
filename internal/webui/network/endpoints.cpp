// A device's endpoint history page: every public address its agent was
// seen from, with its time in use and a rough classification of the
// network behind it.
#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "internal/base/log.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/network/vip.h"

namespace webui {

namespace {

constexpr std::string_view kPageNotFound = "404 page not found";

// Operator names that are data centres as they stand, and words that make
// an operator field one.
constexpr std::array<std::string_view, 6> kCloudOperators = {"阿里", "腾讯", "华为", "亚马逊", "微软", "谷歌"};
constexpr std::array<std::string_view, 10> kCloudWords = {"云",    "cloud", "oracle", "amazon", "aws",
                                                          "azure", "google", "idc",   "bgp",    "数据中心"};
constexpr std::array<std::string_view, 3> kOutsideMainland = {"香港", "澳门", "台湾"};

bool containsAny(std::string_view s, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Integer division drops the remainder, so the text names one whole unit rounded down: 3599
// seconds gives 59分, 7200 gives 2小时, and 90000 gives 1天 with the extra hour dropped. The day test
// comes before the hour return, which is left with 3600 to 86399.
std::string fmtDuration(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "秒";
  if (seconds < 3600) return std::to_string(seconds / 60) + "分";
  if (seconds >= 86400) return std::to_string(seconds / 86400) + "天";
  return std::to_string(seconds / 3600) + "小时";
}

// Classifies by the last "·" field first and by region only afterwards, so a cloud operator inside
// China is 数据中心, not 国内家宽. For 中国·上海·阿里云 the last field 阿里云 equals no listed operator but contains
// 云, which settles it. 中国·香港 passes the mainland prefix test and is then turned to 境外 by the
// second region list.
std::string endpointKind(std::string_view geo) {
  if (geo.empty()) return "未知";
  constexpr std::string_view kSep = "·";
  const std::size_t cut = geo.rfind(kSep);
  // The separator takes more than one byte in UTF-8, so the cut skips its full size; without a
  // separator the whole text is the operator field.
  const std::string_view last = cut == std::string_view::npos ? geo : geo.substr(cut + kSep.size());
  for (std::string_view op : kCloudOperators) {
    if (last == op) return "数据中心";
  }
  std::string lower(last);
  // The words in kCloudWords must stay lower case to match here. The cast to unsigned char is
  // needed because std::tolower is undefined for negative values, which the bytes of Chinese text
  // can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (containsAny(lower, kCloudWords)) return "数据中心";
  if (!geo.starts_with("中国")) return "境外";
  if (containsAny(geo, kOutsideMainland)) return "境外";
  return "国内家宽";
}

std::vector<templates::endpointRowView> endpointRows(const std::vector<store::EndpointHistoryRow>& rows,
                                                     base::Time now) {
  std::vector<templates::endpointRowView> out;
  out.reserve(rows.size());
  for (const store::EndpointHistoryRow& h : rows) {
    std::int64_t seconds = h.ActiveSeconds;
    // An open session adds its running time to the stored seconds: 3000 stored and 900 open give
    // 3900, shown as 1小时. A start later than now adds nothing rather than shortening the total.
    if (h.OpenSince) {
      const std::int64_t open = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*h.OpenSince)).count();
      if (open > 0) seconds += open;
    }
    out.push_back({.IP = h.IP, .Geo = h.Geo, .Kind = endpointKind(h.Geo), .FirstSeen = dateText(h.FirstSeen),
                   .LastSeen = minuteText(h.LastSeen), .Duration = fmtDuration(seconds), .Sessions = h.Sessions,
                   .Current = h.OpenSince.has_value()});
  }
  return out;
}

void getDeviceEndpointHistory(server& s, httpd::Request& r, httpd::Response& w) {
  auto frame = s.baseData(r, "devices");
  if (!frame) return failInternalErr(w, "endpoint history frame", frame.error());
  const base::Context& ctx = r.ctx();
  auto dev = s.deps.Store->GetDevice(ctx, r.PathValue("id"));
  if (!dev) {
    if (!coordsvc::IsNotFound(dev.error())) base::Logf("webui: endpoint history device: {}", dev.error().Text());
    return failNotFound(w, kPageNotFound);
  }
  const std::string viewer = accountIDFrom(r);
  // The empty check keeps a caller without an account from matching a device whose AccountID is
  // empty.
  const bool own = !viewer.empty() && dev->AccountID == viewer;
  // A refused caller gets the same answer as for a device that does not exist.
  if (!own && !can(r, "device.endpoint_history@all")) return failNotFound(w, kPageNotFound);
  // One page at a time; a page number that is not a positive number is
  // the first page.
  std::int64_t page = 1;
  // Digits alone, at most nine of them, mean std::stoll can neither throw nor overflow; "0" passes
  // and is raised to 1 below.
  if (const std::string q = r.Query("page"); !q.empty() && q.size() <= 9 &&
                                             q.find_first_not_of("0123456789") == std::string::npos) {
    page = std::max<std::int64_t>(1, std::stoll(q));
  }
  constexpr std::int64_t rows = templates::kEndpointHistoryPageRows;
  auto history = s.deps.Store->ListEndpointHistoryPage(ctx, dev->ID, rows, (page - 1) * rows);
  // Total above zero tells a page past the end from an empty history, which stays on the page
  // asked for. The last page is a rounded-up division: 45 entries at 20 a page give (45 + 19) / 20
  // = 3.
  if (history && history->Rows.empty() && history->Total > 0) {
    // Past the end: the last page.
    page = (history->Total + rows - 1) / rows;
    history = s.deps.Store->ListEndpointHistoryPage(ctx, dev->ID, rows, (page - 1) * rows);
  }
  // Checked after the possible second read, so one test covers a failure of either.
  if (!history) {
    base::Logf("webui: endpoint history of {}: {}", dev->ID, history.error().Text());
    return failInternal(w, "store error");
  }
  templates::endpointHistoryData d;
  static_cast<webui::baseData&>(d) = std::move(*frame);
  d.DeviceID = dev->ID;
  d.Hostname = dev->Hostname;
  d.Note = dev->Note;
  d.VIP = dev->VirtualIP;
  d.Rows = endpointRows(history->Rows, s.svc().now());
  d.Page = page;
  d.Total = history->Total;
  render(r, w, 200, s.tmplV2, "device_endpoints", d);
}

}  // namespace webui
