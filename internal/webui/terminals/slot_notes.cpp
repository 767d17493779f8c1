// Slot notes: the forwarding client and the receiver (the
// cleaning rule and the body's reading are in slot_note_body.cpp).
#include "internal/webui/terminals/slot_notes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/rbac/rbac.h"
#include "internal/store/frame.h"
#include "internal/termgwclient/termgwclient.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/terminals/slot_note_body.h"

namespace webui {

// ---- forwarding

std::string forwardFailMessage(const base::Error& err) {
  // The status sits in an error's detail, possibly some causes down, so the whole chain is walked.
  // The first peerNoteStatusError decides: 401 and 404 have texts of their own, while another
  // status, or a chain without one such as a timeout, gets the general text at the end.
  for (const base::Error* e = &err; e; e = e->Cause()) {
    if (const auto* s = dynamic_cast<const peerNoteStatusError*>(e->Detail())) {
      if (s->code == 401) return "主控拒绝转发(配置不一致,请检查 --note-peer-box-ids/密钥)";
      if (s->code == 404) return "设备在主控上不存在,备注未保存";
      break;
    }
  }
  return "主控暂不可达,备注未保存,请稍后重试";
}

slotNoteForwarder::slotNoteForwarder(std::string boxID, std::string forwardURL,
                                     std::shared_ptr<const token::Issuer> tokens,
                                     std::shared_ptr<const termgwclient::Transport> transport)
    : box_(std::move(boxID)), tokens_(std::move(tokens)), transport_(std::move(transport)) {
  if (!forwardURL.empty() && forwardURL.back() == '/') forwardURL.pop_back();
  target_ = forwardURL + std::string(kPeerNotePath);
  if (!transport_)
    transport_ = termgwclient::NewDefaultTransport(
        std::chrono::duration_cast<std::chrono::milliseconds>(kSlotNoteForwardLimit));
}

base::Result<void> slotNoteForwarder::Forward(const base::Context& ctx, const peerNoteRequestBody& body) const {
  // A missing issuer takes the same error path as one that fails. The bearer is issued anew for
  // each call and names this box, which is how the receiver learns who is sending.
  auto tok = tokens_ ? tokens_->IssueCoordPeerNote(box_)
                     : base::Result<std::string>(base::Fail(std::string("no token issuer")));
  if (!tok)
    return base::Fail(base::Error::WithCause(
        fmt::format("peer-note: issue bearer for box {}: {}", base::Quote(box_), tok.error().Text()), tok.error()));
  auto enc = base::json::Encode(body);
  if (!enc) return base::Fail(base::Error::WithCause("peer-note: marshal body: " + enc.error().Text(), enc.error()));
  // The clock starts after the token and the body are ready, so the limit covers the exchange
  // alone. A shorter deadline already on ctx should still hold, since the new context derives from
  // it.
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kSlotNoteForwardLimit);
  termgwclient::Request req{.Method = "POST",
                            .URL = target_,
                            .Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *tok}},
                            .Body = std::move(*enc),
                            .ReadLimit = kPeerNoteBodyLimit};
  auto a = transport_->RoundTrip(bounded, req);
  cancel();
  if (!a)
    return base::Fail(base::Error::WithCause("peer-note: forward to primary failed: " + a.error().Text(), a.error()));
  // Anything but 200 is a failure, 204 included. The status travels as a typed detail so that
  // forwardFailMessage can choose its text without parsing the message.
  if (a->Status != 200) {
    auto d = std::make_shared<peerNoteStatusError>();
    d->code = a->Status;
    return base::Fail(base::Error::WithDetail(fmt::format("peer-note: primary returned status {}", a->Status), d));
  }
  return {};
}

base::Result<void> forwardSlotNote(server& s, const base::Context& ctx, std::string_view host, std::string_view device,
                                   std::string_view viewer, std::int64_t slot, std::string_view note) {
  // This error has no status detail, so forwardFailMessage turns it into the general "not
  // reachable" text.
  if (!s.noteForwarder) return base::Fail(std::string("peer-note: this box has no primary to forward to"));
  return s.noteForwarder->Forward(ctx, peerNoteRequestBody{.Host = std::string(host), .DeviceID = std::string(device),
                                                           .Slot = slot, .Note = std::string(note),
                                                           .ViewerAccountID = std::string(viewer)});
}

void forwardSlotNoteDeleteAsync(server& s, std::string_view host, std::string_view device, std::string_view viewer,
                                std::int64_t slot) {
  // Slots run from 1 to 5. A slot of 0, used elsewhere for "all", queues nothing here.
  if (slot < 1 || slot > 5 || !s.noteForwarder) return;
  // The task holds what it uses, never the console itself.
  s.background.Go([fw = s.noteForwarder, overlay = s.noteOverlay,
                   body = peerNoteRequestBody{.Host = std::string(host), .DeviceID = std::string(device),
                                              .Slot = slot, .ViewerAccountID = std::string(viewer)}] {
    // Checked when the task runs, not when it was queued: if a newer note has replaced the
    // tombstone meanwhile, or it has expired, sending the delete could wipe a note the user wants
    // kept. The body leaves Note empty, which means delete.
    if (!overlay->TombstoneLive(body.Host, body.DeviceID, body.ViewerAccountID, body.Slot, base::Time::Now())) return;
    // The task may outlive the request that started it, so it takes a background context; Forward
    // still sets its own limit. A failure is logged and not tried again here.
    if (auto r = fw->Forward(base::Context::Background(), body); !r) {
      base::Logf("webui: peer-note delete forward host={} device={} slot={} failed: {}", base::Quote(body.Host),
                 base::Quote(body.DeviceID), body.Slot, r.error().Text());
    }
  });
}

// ---- the receiver

namespace {

void plain(httpd::Response& w, std::string_view msg, int status) { httpd::Error(w, msg, status); }

}  // namespace

// Checks run from cheap to costly: method, bearer, body, fields, host, note, then the store. The
// dependencies move into one shared const object, so copies of the handler use the same set.
httpd::Handler PeerSlotNoteHandler(peerSlotNoteDeps d) {
  auto deps = std::make_shared<const peerSlotNoteDeps>(std::move(d));
  return [deps](httpd::Request& r, httpd::Response& w) {
    if (r.Method() != "POST") {
      w.Header().Set("Allow", "POST");
      return plain(w, "method not allowed", 405);
    }
    const std::string auth = r.Header().Get("Authorization");
    // "Bearer " is seven characters and matched with its case, so "bearer x" is refused. The size
    // test asks for at least one character of token after it.
    if (!auth.starts_with("Bearer ") || auth.size() <= 7) return plain(w, "unauthorized", 401);
    auto box = deps->Tokens ? deps->Tokens->VerifyCoordPeerNote(std::string_view(auth).substr(7))
                            : base::Result<std::string>(base::Fail(std::string("no token issuer")));
    // A valid token is not enough: the box must also be listed as a peer, and "coord" is refused
    // even if listed. The one answer for all these cases does not tell the sender which check
    // failed.
    if (!box || *box == "coord" || !deps->PeerBoxIDs.contains(*box)) return plain(w, "unauthorized", 401);

    auto raw = r.ReadBody(kPeerNoteBodyLimit);
    if (!raw) return plain(w, "bad body", 400);
    auto body = decodePeerNoteBody(*raw);
    if (!body) return plain(w, "bad body", 400);
    if (body->DeviceID.empty()) return plain(w, "bad device_id", 400);
    if (body->Slot < 1 || body->Slot > 5) return plain(w, "bad slot", 400);

    // An empty host means the sender's own box, taken from its token. Box sb1 sending "" writes
    // under sb1.
    std::string host = body->Host.empty() ? *box : body->Host;
    // A peer may write under another host's key, but just for "coord" or a host id in the
    // registry, and such a write is logged.
    if (host != *box) {
      if (host == "coord") {
        base::Logf("webui: peer-note coord-key write device={} slot={} by box={}", base::Quote(body->DeviceID),
                   body->Slot, *box);
      } else {
        // Without a HostIDs function no other host is known. The host is logged unquoted below
        // because it has just matched a registry id, while the device id has not been looked up
        // yet and is quoted.
        const bool known = deps->HostIDs && deps->HostIDs(r.ctx()).contains(host);
        if (!known) return plain(w, "unknown host", 400);
        base::Logf("webui: peer-note remote-key write host={} device={} slot={} by box={}", host,
                   base::Quote(body->DeviceID), body->Slot, *box);
      }
    }
    // The note is cleaned here whatever the sender did, and the length is taken after cleaning, in
    // characters: 128 three-byte characters (384 bytes) pass, 129 letters do not.
    const std::string note = cleanSlotNote(body->Note);
    if (runeCount(note) > kSlotNoteMaxChars) return plain(w, "note too long", 400);

    auto dev = deps->Store->GetDevice(r.ctx(), body->DeviceID);
    if (!dev) {
      if (base::Is(dev.error(), store::ErrNotFound)) return plain(w, "device not found", 404);
      return plain(w, "store error", 500);
    }
    // An empty viewer stands for the device's owner, which is why the device is loaded before the
    // write.
    const std::string viewer = body->ViewerAccountID.empty() ? dev->AccountID : body->ViewerAccountID;
    auto saved = deps->Svc->Terminal.SetSlotNote(r.ctx(), rbac::Subject{}, host, body->DeviceID, viewer, body->Slot,
                                                 note);
    if (!saved) {
      // A box that is itself a read-only standby answers 503 rather than 500. The forwarding side
      // shows the same general text for both.
      if (coordsvc::Is(saved.error(), coordsvc::ErrStandbyReadOnly)) return plain(w, "primary not writable", 503);
      return plain(w, "save failed", 500);
    }
    w.WriteHeader(200);
  };
}

}  // namespace webui
