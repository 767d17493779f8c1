// The row writes of the device-terminal page (default relay, default shell
// user, ending own or a guest's sessions, slot remark), each answered with
// the row rendered afresh.
#include "internal/webui/terminals/devterm_writes.h"

#include <optional>
#include <string>

#include "internal/base/log.h"
#include "internal/coordsvc/devterm/devterm_remarks.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/terminals/terminals_forms.h"

namespace webui {

namespace {

// Turns posted row forms into device-terminal operations. A handler parses the form, reads the
// slot where the operation takes one, calls the service as the signed-in subject and passes the
// result to answerWrite. That function either words the failure or hands over to renderDevTermRow,
// which reads the view again after the write, so the answer shows stored state and not the
// submitted values. The device id from field "d" links the two halves: it names the target of the
// write and the row to render.
constexpr std::string_view kEndSlotText = "slot 必须是 0(全部)或 1–5";
constexpr std::string_view kRemarkSlotText = "slot 必须是 1–5";
constexpr std::string_view kRowGoneText = "这台设备已不在你的设备终端列表里(可能已删除或权限已撤销),请刷新页面";

// The write's outcome: a failure answered through the failure mapping,
// success with the device's fresh row. With filter, follow-up effects that
// failed after a committed write are logged and count as success.
void answerWrite(server& s, httpd::Request& r, httpd::Response& w, std::string_view step,
                 const base::Result<void>& res, std::string_view deviceID, bool filter) {
  std::optional<base::Error> err;
  if (!res) err = res.error();
  // With filter off the error stays as it is, so even a failed follow-up effect is answered as a
  // failure.
  if (filter) err = logSideEffects(step, std::move(err));
  if (err) return devTermFail(w, step, *err);
  renderDevTermRow(s, r, w, deviceID);
}

}  // namespace

void renderDevTermRow(server& s, httpd::Request& r, httpd::Response& w, std::string_view deviceID) {
  auto v = devtermView(s, r);
  if (!v) {
    base::Logf("webui: {}: {}", "devterm row", v.error().Text());
    return failInternal(w, "load failed");
  }
  const coordsvc::DeviceTerminalRow* row = devtermFindRow(*v, deviceID);
  if (!row) return failNotFound(w, kRowGoneText);
  // The row contains forms of its own, so it is rendered with the session's CSRF token; without it
  // the swapped-in row could not post again.
  render(r, w, 200, s.tmplV2, "devterm_row", devtermRowViewOf(*v, *row, sessionCSRF(r), s.svc().now()));
}

void postDevTermRelay(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  // A null form ends the request here, before the service is called.
  if (!form) return;
  const std::string deviceID = form->Value("d");
  // An empty relay value is passed on as it is and puts the device back on the default relay.
  auto res = s.svc().DevTerm.SetRelayChoice(r.ctx(), subjectFrom(r), deviceID, form->Value("relay"));
  answerWrite(s, r, w, "devterm set relay", res, deviceID, true);
}

void postDevTermUser(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string deviceID = form->Value("d");
  // An empty user clears the stored one. The confirmation counts for the exact value "1"; "true"
  // or "yes" is the same as not confirming.
  auto res = s.svc().DevTerm.SetOwnerUser(r.ctx(), subjectFrom(r), deviceID, form->Value("user"),
                                          form->Value("confirm_shared") == "1");
  answerWrite(s, r, w, "devterm set owner user", res, deviceID, true);
}

void postDevTermEnd(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  // This step settles the notation, not the range: "01" is refused here, while "6" parses and is
  // left to the service, which refuses it with its own text. Slot 0 means all slots.
  auto slot = devtermCanonicalInt(form->Value("slot"));
  if (!slot) return failBadRequest(w, kEndSlotText);
  const std::string deviceID = form->Value("d");
  auto res = s.svc().DevTerm.EndSessions(r.ctx(), subjectFrom(r), deviceID, *slot);
  answerWrite(s, r, w, "devterm end", res, deviceID, true);
}

void postDevTermEndShared(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  auto slot = devtermCanonicalInt(form->Value("slot"));
  if (!slot) return failBadRequest(w, kEndSlotText);
  const std::string deviceID = form->Value("d");
  // The viewer and the share id are both passed on, because the service refuses a share id that
  // does not match the device and the guest.
  auto res = s.svc().DevTerm.EndShared(r.ctx(), subjectFrom(r), deviceID, form->Value("viewer"),
                                       form->Value("share"), *slot);
  answerWrite(s, r, w, "devterm end shared", res, deviceID, true);
}

void postDevTermRemark(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  auto slot = devtermCanonicalInt(form->Value("slot"));
  if (!slot) return failBadRequest(w, kRemarkSlotText);
  const std::string deviceID = form->Value("d");
  // Slot 0 parses here too, but the service refuses it for a remark. The result goes on
  // unfiltered, unlike the other writes in this file.
  auto res = coordsvc::SetSlotRemark(s.svc(), r.ctx(), subjectFrom(r), deviceID, *slot, form->Value("remark"));
  answerWrite(s, r, w, "devterm set slot remark", res, deviceID, false);
}

}  // namespace webui
