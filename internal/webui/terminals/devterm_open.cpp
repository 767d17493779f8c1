// "POST /ui/admin/devterm/open": the launch page's same-origin request for
// a window's open and renew tickets and the relay entry to take them to.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/devtermproto/origin.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/terminals/devterm_launch.h"
#include "internal/webui/frame/respond.h"

namespace webui {

namespace {

// The body of an open: device, slot, relay and an optional shell user
// (absent or empty: the default user).
struct devtermOpenRequest {
  static constexpr std::array<std::string_view, 4> kJSONKeys = {"d", "slot", "relay", "user"};
  std::string D;
  std::int64_t Slot = 0;
  std::string Relay;
  std::string User;
};

base::Result<void> readJSON(const base::json::Obj& o, devtermOpenRequest* r) {
  TRY(base::json::Get(o, "d", &r->D));
  TRY(base::json::Get(o, "slot", &r->Slot));
  TRY(base::json::Get(o, "relay", &r->Relay));
  return base::json::Get(o, "user", &r->User);
}

// The window's tickets and where the browser takes them.
struct devtermOpenResponse {
  std::string Ticket;
  std::string Renew;
  std::string Entry;
};

void writeJSON(base::json::Writer& j, const devtermOpenResponse& r) {
  j.Object([&] {
    j.Key("ticket").String(r.Ticket);
    j.Key("renew").String(r.Renew);
    j.Key("entry").String(r.Entry);
  });
}

const base::Error kCrossOriginOpen("rejected: cross-origin request (Origin / Sec-Fetch-Site)");

}  // namespace

bool devtermSameOrigin(server& s, const httpd::Request& r) {
  const std::string origin = r.Header().Get("Origin");
  const std::string& console = s.svc().DevTerm.ConsoleOrigin();
  if (origin.empty() || console.empty()) return false;
  auto norm = devtermproto::NormalizeOrigin(origin);
  if (!norm || *norm != console) return false;
  auto site = r.Header().Find("Sec-Fetch-Site");
  return !site || *site == "same-origin";
}

void postDevTermOpen(server& s, httpd::Request& r, httpd::Response& w) {
  coordsvc::DevTerm& dt = s.svc().DevTerm;
  if (!devtermSameOrigin(s, r)) {
    dt.AuditOpenRefused(r.ctx(), subjectFrom(r), kCrossOriginOpen);
    return failJSON(w, 403, "forbidden");
  }
  devtermOpenRequest req;
  if (!decodeDevTermJSON(r, &req)) return failJSON(w, 400, "bad_json");
  auto res = dt.Open(r.ctx(), subjectFrom(r), req.D, req.Slot, req.Relay, req.User);
  if (!res) return devTermFailJSON(w, "devterm open", res.error());
  // The window opened; only follow-up work after the tickets failed.
  if (logSideEffects("devterm open", res->Err)) {
    return devTermFailJSON(w, "devterm open", *res->Err);
  }
  if (res->Ticket.empty() || res->Renew.empty() || res->EntryOrigin.empty()) {
    base::Logf("webui: devterm open: coordsvc 回了不完整的 OpenResult({}:{})", base::Quote(req.D), req.Slot);
    return failJSON(w, 500, "internal");
  }
  writeDevTermJSON(w, devtermOpenResponse{.Ticket = res->Ticket, .Renew = res->Renew, .Entry = res->EntryOrigin});
}

}  // namespace webui
