// Window tickets minted by the active key and checked with the published
// keys, and slot remarks: their normalisation, the write with its checks,
// audit and standby refusal, and the per-viewer read.
#include "internal/coordsvc/devterm/devterm_tickets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/coordsvc/devterm/devterm_keys_world_test.h"
#include "internal/coordsvc/devterm/devterm_remarks.h"
#include "internal/crypto/encoding.h"
#include "internal/store/devterm_relays.h"
#include "internal/token/jws.h"

namespace coordsvc {
namespace {

using testing::devTermKeysWorld;
using testing::LogCapture;

// The claims of a ticket signed by one of the published keys.
nlohmann::json claimsOf(const std::vector<protocol::DevTermKey>& wire, const std::string& ticket, base::Time now) {
  // Maps each key id to its decoded public key. The lookup passed to Verify captures this map by
  // reference.
  std::map<std::string, std::string> pubs;
  for (const auto& k : wire) pubs[k.Kid] = crypto::Base64Decode(k.Pub, crypto::Base64::Std).value();
  auto claims = token::Verify(
      ticket,
      [&](const token::Header& h) -> base::Result<token::Key> {
        // A header without a key id is treated like an unknown one, so no key is ever tried by
        // guesswork.
        auto it = h.Kid ? pubs.find(*h.Kid) : pubs.end();
        if (it == pubs.end()) return base::Fail(std::string("unknown kid"));
        return token::Key::Ed25519Public(it->second);
      },
      token::VerifyOptions{.Now = now, .Leeway = token::kDevtermLeeway, .RequireExp = true, .CheckIat = true});
  EXPECT_TRUE(claims.has_value()) << claims.error().Text();
  // The EXPECT above does not stop the test, so a ticket that fails verification still has to
  // yield a value: an empty object.
  return claims.value_or(nlohmann::json::object());
}

// The viewer "g" is the guest and "o" the owner. An empty note makes the window show the hostname
// instead.
struct ticketWindow {
  std::string name;
  std::string viewer;
  std::string user;
  bool picked;
  std::string note;
};

TEST(DevTermTickets, ClaimsOfTheThreeCredentials) {
  devTermKeysWorld w;
  // Comes before activeSigner, which needs a ticket key to be in place.
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
  const store::DevTermRelay relay{.RelayID = "r1", .Name = "Relay One"};
  for (const auto& c : std::vector<ticketWindow>{{"owner, default user", "o", "ubuntu", false, ""},
                                           {"owner, picked user", "o", "deploy", true, "web box"},
                                           {"guest", "g", "alice", false, ""}}) {
    SCOPED_TRACE(c.name);
    auto dev = w.st->GetDevice(w.bg, "d").value();
    // Changes only the local copy; the stored device keeps its own note. The facts below refer to
    // this copy, so it has to outlive the mint call.
    dev.Note = c.note;
    const auto decision = w.dt().Authorize(w.bg, devTermKeysWorld::subject(c.viewer), dev);
    ASSERT_TRUE(decision.Allowed) << decision.Deny;
    auto signer = activeSigner(*w.svc, w.bg);
    ASSERT_TRUE(signer.has_value()) << signer.error().Text();
    // The relay name passed here differs from relay.Name on purpose of comparison: the "rn" claim
    // must show the argument and not the relay's own name.
    auto minted = mint(*signer, c.viewer, 3, "Relay One (mine)", "备注",
                                devTermWindowFacts{.Device = dev,
                                                   .Decision = decision,
                                                   .Relay = relay,
                                                   .User = c.user,
                                                   .Picked = c.picked,
                                                   .Now = w.now,
                                                   .WantRenew = true});
    ASSERT_TRUE(minted.has_value()) << minted.error().Text();
    const auto wire = wireKeys(*w.svc, w.bg).value();
    const auto open = claimsOf(wire, minted->Open, w.now);
    // The device ticket is not returned on its own, so it is taken from the open ticket's "dt"
    // claim and verified like the others.
    const auto device = claimsOf(wire, open.value("dt", ""), w.now);
    const auto renew = claimsOf(wire, minted->Renew, w.now);
    const bool guest = c.viewer == "g";
    // Only the guest's access rests on a share; the owner's tickets carry an empty one.
    const std::string share = guest ? "s1" : "";

    EXPECT_EQ(open["aud"], "devterm-open");
    EXPECT_EQ(device["aud"], "devterm-device");
    EXPECT_EQ(renew["aud"], "devterm-renew");
    EXPECT_EQ(open["jti"], minted->OpenJTI);
    // Ties the pair together: the device ticket names the one open ticket it was minted for.
    EXPECT_EQ(device["ojti"], minted->OpenJTI);
    // A set drops repeats, so a size of 3 means that all three ids differ.
    EXPECT_EQ((std::set<std::string>{open["jti"], device["jti"], renew["jti"]}).size(), 3u);
    for (const auto* t : {&open, &device, &renew}) {
      EXPECT_EQ((*t)["v"], 1);
      EXPECT_EQ((*t)["iat"], w.now.Unix());
      EXPECT_EQ((*t)["vacct"], c.viewer);
      EXPECT_EQ((*t)["role"], guest ? "grantee" : "owner");
      EXPECT_EQ((*t)["share"], share);
      EXPECT_EQ((*t)["dev"], "d");
      EXPECT_EQ((*t)["relay"], "r1");
      EXPECT_EQ((*t)["slot"], 3);
    }
    // The open and device tickets last 60 seconds, while the renew credential lasts 43200 seconds,
    // which is 12 hours.
    EXPECT_EQ(open["exp"].get<std::int64_t>() - open["iat"].get<std::int64_t>(), 60);
    EXPECT_EQ(device["exp"].get<std::int64_t>() - device["iat"].get<std::int64_t>(), 60);
    EXPECT_EQ(renew["exp"].get<std::int64_t>() - renew["iat"].get<std::int64_t>(), 43200);
    EXPECT_EQ(open["dn"], c.note.empty() ? "host-d" : c.note);
    EXPECT_EQ(open["rn"], "Relay One (mine)");
    EXPECT_EQ(open["vip"], "100.64.0.2");
    EXPECT_EQ(open["remark"], "备注");
    EXPECT_EQ(device["oacct"], "o");
    // user and pick by the window's kind.
    EXPECT_EQ(open.value("user", ""), c.user);
    EXPECT_EQ(device.value("user", ""), c.user);
    // The owner's default "ubuntu" is in the open and device tickets but not in the renew
    // credential, where value() gives "". The picked "deploy" and the guest's "alice" are kept
    // there too.
    EXPECT_EQ(renew.value("user", ""), c.picked || guest ? c.user : "");
    EXPECT_FALSE(open.contains("pick"));
    // Without a pick the claim is left out altogether, not written as false. The open ticket does
    // not carry it even for a picked user.
    EXPECT_EQ(device.contains("pick"), c.picked);
    EXPECT_EQ(renew.contains("pick"), c.picked);
    if (c.picked) {
      EXPECT_EQ(device["pick"], true);
      EXPECT_EQ(renew["pick"], true);
    }
    // The renew credential verifies against the published keys.
    std::map<std::string, std::string> pubs;
    for (const auto& k : wire) pubs[k.Kid] = crypto::Base64Decode(k.Pub, crypto::Base64::Std).value();
    auto back = token::NewDevtermKeySet(pubs).VerifyDevtermRenew(minted->Renew, w.now);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // The typed reader has to turn a missing "pick" claim into false, as in the first and third
    // windows.
    EXPECT_EQ(back->Pick, c.picked);
  }
}

TEST(DevTermTickets, RenewalsMintNoCredentialAndRefusalsSignNothing) {
  devTermKeysWorld w;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
  const auto dev = w.st->GetDevice(w.bg, "d").value();
  const auto owner = w.dt().Authorize(w.bg, devTermKeysWorld::subject("o"), dev);
  const store::DevTermRelay relay{.RelayID = "r1"};
  auto signer = activeSigner(*w.svc, w.bg).value();
  // WantRenew stays at its default of false, so this is the renewal form. Device, decision and
  // relay are held by reference and must live as long as facts.
  devTermWindowFacts facts{.Device = dev, .Decision = owner, .Relay = relay, .User = "", .Now = w.now};
  auto renewal = mint(signer, "o", 1, "r", "", facts);
  ASSERT_TRUE(renewal.has_value()) << renewal.error().Text();
  EXPECT_TRUE(renewal->Renew.empty());
  // An empty user is not written as an empty claim but left out.
  EXPECT_FALSE(claimsOf(wireKeys(*w.svc, w.bg).value(), renewal->Open, w.now).contains("user"));

  // A binding the signer refuses: slot 6, or a picked empty user.
  for (auto [slot, picked] : {std::pair{6, false}, std::pair{1, true}}) {
    // Set in both rounds, so each has a single cause of refusal: slot 6 without a pick, then slot
    // 1 with a pick but the empty user.
    facts.Picked = picked;
    auto r = mint(signer, "o", slot, "r", "", facts);
    ASSERT_FALSE(r.has_value());
    // The error names the device ticket because that one is signed first; the open ticket is never
    // reached.
    EXPECT_EQ(r.error().Text(), "internal: sign device ticket failed: " + token::ErrDevtermRefusingToMint.Text());
  }
  // An emergency replacement signs the next ticket with the new key.
  ASSERT_TRUE(RotateTicketKey(*w.svc, w.bg, devTermKeysWorld::subject("o", true), "emergency"));
  // The signer fetched before the rotation still has the old key id, so code that keeps a signer
  // does not follow a rotation; it has to call activeSigner again.
  EXPECT_NE(activeSigner(*w.svc, w.bg).value().KeyID(), signer.KeyID());
}

TEST(DevTermRemarks, Normalisation) {
  // Each of the 32 characters takes three bytes in UTF-8, so the text is 96 bytes long. A limit
  // that counted bytes would refuse it.
  const std::string zh32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string in;
    std::string want;  // "!" for refused
  };
  // The limit applies after cleaning: the third input has 36 characters and passes once its ends
  // are trimmed to 32. A line feed and a carriage return each become a blank, so "\r\n" leaves
  // two, while other control and invisible direction characters vanish. Each invalid byte becomes
  // its own U+FFFD.
  for (const auto& c : std::vector<Case>{
           {zh32, zh32},
           {zh32 + "字", "!"},
           {"  " + zh32 + "\t\u200b", zh32},
           {" \t\u200b \u200b\t", ""},
           {"ab\u202Ecd\uFEFFef", "abcdef"},
           {"one\ntwo\r\nthree", "one two  three"},
           {"a\x01\x7F\u0085b", "ab"},
           {"\u2066x\u2069\u061C\u200E\u200F\u2060\u2028\u2029", "x"},
           {"bad\xFF\xBB\xBF", "bad\uFFFD\uFFFD\uFFFD"},
           {"\u00a0mid dle\u3000", "mid dle"},
       }) {
    auto r = normalizeDevTermRemark(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), "bad_request: 备注最多 32 个字");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << base::Quote(c.in);
    }
  }
}

TEST(DevTermRemarks, SetReadAndClear) {
  devTermKeysWorld w;
  const auto owner = devTermKeysWorld::subject("o");
  const auto guest = devTermKeysWorld::subject("g");
  LogCapture log;
  // The line feed becomes a blank next to the one already there, so the stored remark has two
  // blanks in the middle and none at its ends.
  ASSERT_TRUE(SetSlotRemark(*w.svc, w.bg, owner, "d", 1, " 生产 \n数据库 "));
  ASSERT_TRUE(SetSlotRemark(*w.svc, w.bg, guest, "d", 1, "guest's"));
  // A remark belongs to device, viewer and slot together, so the owner's and the guest's texts for
  // slot 1 do not overwrite each other.
  EXPECT_EQ(slotRemark(*w.svc, w.bg, "d", "o", 1).value(), "生产  数据库");
  EXPECT_EQ(slotRemark(*w.svc, w.bg, "d", "g", 1).value(), "guest's");
  // A slot without a remark reads as an empty string, not as an error.
  EXPECT_EQ(slotRemark(*w.svc, w.bg, "d", "o", 2).value(), "");

  struct Case {
    rbac::Subject who;
    std::string device;
    std::int64_t slot;
    std::string remark;
    std::string err;
  };
  const std::string tooLong(33, 'x');
  // The inputs with two faults fix the order of the checks: the slot comes first, then access to
  // the device, then the text. An account without access thus gets the denial even when its remark
  // is too long, and an unknown device is answered like a forbidden one.
  for (const auto& c : std::vector<Case>{
           {owner, "d", 6, "x", "devterm_bad_slot: 槽位必须是 1–5"},
           {owner, "nope", 0, "x", "devterm_bad_slot: 槽位必须是 1–5"},  // before the device
           {owner, "nope", 2, "x", "devterm_denied: 无权打开这台设备的设备终端"},
           {devTermKeysWorld::subject("m"), "d", 2, tooLong, "devterm_denied: 无权打开这台设备的设备终端"},
           {owner, "d", 2, tooLong, "bad_request: 备注最多 32 个字"},
       }) {
    auto r = SetSlotRemark(*w.svc, w.bg, c.who, c.device, c.slot, c.remark);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Clearing with invisible white space removes only the owner's row.
  ASSERT_TRUE(SetSlotRemark(*w.svc, w.bg, owner, "d", 1, " \t\u200b"));
  EXPECT_EQ(slotRemark(*w.svc, w.bg, "d", "o", 1).value(), "");
  EXPECT_EQ(slotRemark(*w.svc, w.bg, "d", "g", 1).value(), "guest's");

  auto lines = log.audits();
  // Two writes, five refusals and the clearing make eight lines; the reads add none.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "admin: o@x devterm.set_remark d:1 ok");
  EXPECT_EQ(lines[1], "admin: g@x devterm.set_remark d:1 ok");
  EXPECT_EQ(lines[2], "admin: o@x devterm.set_remark d:6 err=devterm_bad_slot: 槽位必须是 1–5");
  EXPECT_EQ(lines[5], "admin: m@x devterm.set_remark d:2 err=devterm_denied: 无权打开这台设备的设备终端");
  EXPECT_EQ(lines[7], "admin: o@x devterm.set_remark d:1 ok");
  // Remarks run no follow-ups, unlike the writes of the switch.
  EXPECT_TRUE(w.hooks.calls.empty());

  w.writable = false;
  EXPECT_EQ(SetSlotRemark(*w.svc, w.bg, owner, "d", 1, "x").error().Text(), "standby_read_only: standby is read-only");
  // The standby refusal comes before the audit, so the count stays at eight.
  EXPECT_EQ(log.audits().size(), 8u);
  // Without this the write below would stop at the standby refusal and never reach the store.
  w.writable = true;
  // Renaming the column makes the read and the write fail in the store itself. It has to come
  // last, because remarks cannot be used in this world afterwards.
  w.sql("ALTER TABLE devterm_slot_remarks RENAME COLUMN remark TO note");
  auto failed = slotRemark(*w.svc, w.bg, "d", "o", 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("internal: read slot remark failed: ")) << failed.error().Text();
  auto unsaved = SetSlotRemark(*w.svc, w.bg, owner, "d", 1, "x");
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_TRUE(unsaved.error().Text().starts_with("internal: save slot remark failed: ")) << unsaved.error().Text();
}

}  // namespace
}  // namespace coordsvc
