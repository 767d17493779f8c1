// The help page and the message board (one global list of short messages:
// every signed-in account reads and posts; the author or a holder of
// "help.delete@all" deletes).
#include "internal/webui/account/help.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/coordsvc/query/query_devices.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// Renders the help page and the board, and takes in posts and deletes. Both board views go through
// renderBoard, which loads the page frame, adds the messages and differs just in the template
// name. Writes go through the account service after the handler's own checks, then answer 204 with
// the messagesChanged event, which makes an open board fetch its list again. Posted text is first
// stripped of control characters, then trimmed, then measured, and the later steps rely on that
// order.
constexpr std::string_view kShareDevTermDefaultTTL = "7 天";

// The number of code points, an invalid byte counting as one (as Go
// counts runes).
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Length by lead byte; 0 marks a byte that cannot start a sequence, such as a stray
    // continuation byte (0x80 to 0xBF), 0xC0, 0xC1 or anything above 0xF4. "字" is E5 AD 97, so its
    // lead byte gives 3.
    const std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // A broken sequence moves on by one byte, so its remaining bytes are judged again: a text
    // ending in E5 AD counts 2, one for the cut-off lead byte and one for the stray AD.
    i += ok ? len : 1;
  }
  return n;
}

// The newest 200 messages for the board or its list.
base::Result<templates::boardData> buildBoardData(server& s, httpd::Request& r, webui::baseData frame) {
  auto view = s.svc().Query.Help(r.ctx(), subjectFrom(r));
  if (!view) return base::Fail(view.error());
  templates::boardData d;
  // Fills the base part of d alone; the board's own fields follow.
  static_cast<webui::baseData&>(d) = std::move(frame);
  d.Messages = std::move(view->Value.Messages);
  d.CurrentAccountID = accountIDFrom(r);
  d.MaxRunes = kBoardMaxRunes;
  return d;
}

void renderBoard(server& s, httpd::Request& r, httpd::Response& w, std::string_view name) {
  auto f = s.baseData(r, "board");
  if (!f) return failInternalErr(w, "board frame", f.error());
  auto d = buildBoardData(s, r, std::move(*f));
  if (!d) return failInternalErr(w, "board messages", d.error());
  render(r, w, 200, s.tmplV2, name, *d);
}

}  // namespace

std::vector<templates::shareCapView> shareCapViews(const sharecaps::Set& granted) {
  std::vector<templates::shareCapView> out;
  for (const std::string& name : sharecaps::FormDomain(granted).Sorted()) {
    templates::shareCapView v{.Cap = name, .Label = name, .Granted = granted.Has(name),
                              .ConfirmOnGrant = name == sharecaps::CapSubnetRoutes};
    if (auto [meta, known] = sharecaps::MetaFor(name); known) {
      v.Known = true;
      v.Label = meta.Label;
      v.Note = meta.Note;
    }
    if (v.ConfirmOnGrant) {
      // Has to come after the catalog lookup, since the text quotes v.Label, which until then is
      // the raw capability name.
      v.ConfirmText = "授予「" + v.Label + "」后，对方开了 accept-routes 的设备会把这台设备" +
                      "【已批准】的网段直接装进路由表；这条共享若已被接受，改动立即生效。确认授予？";
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string stripControlMultiline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      // Skips the LF of a pair, so "a\r\r\nb" gives two line breaks, one for the lone CR and one
      // for CR LF.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;  // CR LF is one line break
    } else if (c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) {
      out.push_back(c);
    }
  }
  return out;
}

void helpMsgErr(httpd::Response& w, std::string_view message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // htmx by default does not swap in a 4xx response, so a refusal goes out as 200 to be shown in
  // the page.
  w.WriteHeader(200);
  std::string body = "<p class=\"err\">";
  html::EscapeTo(body, message);
  body += "</p>";
  w.Write(body);
}

void getHelp(server& s, httpd::Request& r, httpd::Response& w) {
  auto f = s.baseData(r, "help");
  if (!f) return failInternalErr(w, "help frame", f.error());
  templates::helpData d;
  static_cast<webui::baseData&>(d) = std::move(*f);
  d.ShareCaps = shareCapViews(sharecaps::Set{});
  // The terminal capability looked up here is not among the form's entries listed above, so the
  // page gets it as a separate field.
  auto [meta, known] = sharecaps::MetaFor(sharecaps::CapDevTerm);
  d.ShareDevTerm = {.Cap = std::string(sharecaps::CapDevTerm), .Label = meta.Label, .Note = meta.Note, .Known = known};
  d.ShareDevTermDefaultTTL = std::string(kShareDevTermDefaultTTL);
  render(r, w, 200, s.tmplV2, "help", d);
}

void getBoard(server& s, httpd::Request& r, httpd::Response& w) { renderBoard(s, r, w, "board"); }

void getBoardMessages(server& s, httpd::Request& r, httpd::Response& w) { renderBoard(s, r, w, "board_messages"); }

void postHelpMessage(server& s, httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.ctx();
  auto acct = s.deps.Store->GetAccountByID(ctx, accountIDFrom(r));
  if (!acct) return writeFailed(w, "board post: load account", acct.error(), "发送失败,请重试");
  if (!*acct) return failNotFound(w, "发送失败,请重试");
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  // A form that could not be read leaves raw empty and gets the same answer as an empty message.
  const std::string raw = form ? (*form)->Values.Value("body") : std::string();
  // Stripping first lets the trim see white space that a control character was hiding: "\x01 hi"
  // becomes " hi" and then "hi". Trimming first would leave the leading space.
  const std::string body(base::TrimSpace(stripControlMultiline(raw)));
  if (body.empty()) return helpMsgErr(w, "留言不能为空");
  if (runeCount(body) > static_cast<std::size_t>(kBoardMaxRunes))
    return helpMsgErr(w, "留言最多 " + std::to_string(kBoardMaxRunes) + " 字");
  // The author's id and email come from the account loaded above, not from the form.
  coordsvc::HelpMessage m{.ID = "hmsg_" + randomToken(), .AuthorAccountID = (*acct)->ID,
                          .AuthorEmail = (*acct)->Email, .Body = body, .CreatedAt = base::Time::Now()};
  if (auto res = s.svc().Accounts.CreateHelpMessage(ctx, subjectFrom(r), m); !res) {
    return writeFailed(w, "board post", res.error(), "发送失败,请重试");
  }
  setHXTrigger(w, {"messagesChanged"});
  w.WriteHeader(204);
}

void postDeleteHelpMessage(server& s, httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.ctx();
  auto m = s.deps.Store->GetHelpMessage(ctx, r.PathValue("id"));
  if (!m) {
    if (base::Is(m.error(), store::ErrNotFound)) return failNotFound(w, "not found");
    return failInternalErr(w, "board delete: load message", m.error());
  }
  // The capability is looked up just when the viewer is not the author. The check needs the loaded
  // row, so an unknown id answers 404 before any question of rights.
  if (m->AuthorAccountID != accountIDFrom(r) && !can(r, "help.delete@all")) return failForbidden(w, "forbidden");
  if (auto res = s.svc().Accounts.DeleteHelpMessage(ctx, subjectFrom(r), m->ID); !res) {
    base::Logf("webui: board delete: {}", res.error().Text());
    return failInternal(w, "delete failed");
  }
  setHXTrigger(w, {"messagesChanged"});
  w.WriteHeader(204);
}

}  // namespace webui
