// Diagnostics requests from the console: queue one agent action for one
// device, the viewer's newest requests as a table, and one request's text
// download (the only place its output is shown: dumps and log tails may
// hold sensitive data).
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/diagactions.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/network/disconnects.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/network/templates/disconnects.h"

namespace webui {

namespace {

// Queues a diagnostics action for a device and shows what became of it. postDiag checks the
// viewer's right and the action, enqueues the request and redirects to the disconnects page, where
// getDisconnects marks the row whose id is in focus. buildDiagRows makes the rows for both that
// page and the fragment getDiagRows renders. getDiagDownload finds the request first and then its
// result, so a request that is still waiting already has a file.
constexpr int kDiagRowsShown = 50;

// An absent endpoint and an empty one both show as "-". The caller must have settled that the
// viewer may see the device, since nothing is checked here.
void labelFromDevice(templates::diagRow& row, const protocol::Device& d) {
  row.Hostname = d.Hostname;
  row.VirtualIP = d.VirtualIP;
  row.Endpoint = d.Endpoint && !d.Endpoint->empty() ? *d.Endpoint : "-";
  row.Note = d.Note;
}

}  // namespace

// An action must be known and belong to neither the server nor the control group. The form value
// is free text, so postDiag asks this before it enqueues.
bool isConsoleDiagAction(std::string_view action) {
  return protocol::IsValidDiagAction(action) && !protocol::IsServerDiagAction(action) &&
         !protocol::IsControlAction(action);
}

// The act a viewer needs on another account's device before its labels are shown in a row:
// "traceroute" asks for "topology.trace", any other action for "diag.run".
std::string_view diagRowFallbackAct(std::string_view action) {
  return action == "traceroute" ? "topology.trace" : "diag.run";
}

void postDiag(server& s, httpd::Request& r, httpd::Response& w) {
  auto account = s.authorizeDevice(w, r, "diag.run", r.PathValue("deviceId"));
  if (!account) return;
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  // An unreadable form leaves the action empty, and the check below judges it like any other
  // value.
  const std::string action = form ? (*form)->Values.Value("action") : std::string();
  if (!isConsoleDiagAction(action)) return failBadRequest(w, "unknown action");
  auto res = s.svc().Control.EnqueueDiag(r.ctx(), subjectFrom(r),
                                         coordsvc::DiagRequest{.DeviceID = r.PathValue("deviceId"),
                                                               .OwnerAccountID = *account,
                                                               .ReaderAccountID = accountIDFrom(r),
                                                               .Action = action});
  if (!res) {
    base::Logf("webui: diag enqueue: {}", res.error().Text());
    return failInternal(w, "enqueue failed");
  }
  // Status 303 makes the browser follow with a GET, so reloading the page does not queue the
  // action again.
  httpd::Redirect(r, w, "/ui/disconnects?focus=" + res->ID, 303);
}

base::Result<std::vector<templates::diagRow>> buildDiagRows(server& s, httpd::Request& r, std::string_view accountID) {
  auto reqs = s.deps.Store->ListDiagRequestsByAccount(r.ctx(), accountID, kDiagRowsShown);
  if (!reqs) return base::Fail(reqs.error());
  auto devs = s.deps.Store->ListDevicesByAccountID(r.ctx(), accountID);
  if (!devs) return base::Fail(devs.error());
  // The keys and pointers lead into *devs, which must stay alive and unchanged while the map is
  // used.
  std::map<std::string_view, const protocol::Device*> own;
  for (const auto& d : *devs) own.emplace(d.ID, &d);

  std::vector<templates::diagRow> rows;
  rows.reserve(reqs->size());
  for (store::DiagRequestRow& q : *reqs) {
    // The strings are moved out of q, so the code below reads the id and action from row.
    templates::diagRow row{.ID = std::move(q.ID), .AccountID = std::move(q.AccountID),
                           .DeviceID = std::move(q.DeviceID), .Action = std::move(q.Action),
                           .Params = std::move(q.Params), .Status = std::move(q.Status),
                           .CreatedBy = std::move(q.CreatedBy), .CreatedAt = q.CreatedAt,
                           .DeliveredAt = q.DeliveredAt, .ExpiresAt = q.ExpiresAt};
    // The account's own devices need no further check. Another device costs one lookup and needs
    // the fallback act on its account; if either fails, the row stays in the list without labels.
    if (auto it = own.find(row.DeviceID); it != own.end()) {
      labelFromDevice(row, *it->second);
    } else if (auto dev = s.deps.Store->GetDevice(r.ctx(), row.DeviceID);
               dev && authorize(r, diagRowFallbackAct(row.Action), dev->AccountID)) {
      labelFromDevice(row, *dev);
    }
    row.DownloadURL = "/ui/diag/" + base::PathEscape(row.ID) + "/download";
    rows.push_back(std::move(row));
  }
  // The store lists newest first; the stable sort keeps that within one
  // address.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const templates::diagRow& a, const templates::diagRow& b) { return a.VirtualIP < b.VirtualIP; });
  return rows;
}

void getDiagRows(server& s, httpd::Request& r, httpd::Response& w) {
  auto rows = buildDiagRows(s, r, accountIDFrom(r));
  if (!rows) return failInternalErr(w, "diagnostics rows", rows.error());
  render(r, w, 200, s.tmplV2, "diag_rows", templates::diagData{.Frame = {}, .Rows = std::move(*rows)});
}

void getDiagDownload(server& s, httpd::Request& r, httpd::Response& w) {
  auto req = s.deps.Store->GetDiagRequest(r.ctx(), accountIDFrom(r), r.PathValue("id"));
  if (!req) {
    // Only a missing request answers as not found; other store errors take the internal error
    // path.
    if (base::Is(req.error(), store::ErrNotFound)) return failNotFound(w, "not found");
    return failInternalErr(w, "diagnostics download", req.error());
  }
  auto result = s.deps.Store->GetDiagResult(r.ctx(), req->ID);

  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"diag-" + safeDownloadName(req->ID) + ".txt\"");
  w.WriteHeader(200);
  chunkedBody out(w);
  // The byte order mark lets text editors recognise the Chinese labels as UTF-8.
  out.Put("\xEF\xBB\xBF");
  std::string& b = out.buf();
  fmt::format_to(std::back_inserter(b), "诊断请求 {}\n设备: {}\n动作: {}\n状态: {}\n创建: {}\n", req->ID, req->DeviceID,
                 req->Action, req->Status, req->CreatedAt.FormatRFC3339());
  if (!result) {
    // No result yet is an ordinary state: the file then holds the request's own lines and this
    // note.
    out.Put("\n(暂无结果)\n");
  } else {
    out.Put("\n--- 输出 ---\n");
    out.Put(result->Output);
    out.Put("\n");
    if (!result->Error.empty()) {
      out.Put("\n--- 错误 ---\n");
      out.Put(result->Error);
      out.Put("\n");
    }
  }
  out.Finish();
}

}  // namespace webui
