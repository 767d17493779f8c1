/*
 * Checks the console's route table from three sides: the patterns alone on a bare router, the
 * assembled records against a written-out list, and requests sent through the wrapped handlers.
 * console() builds a server over the fixture's store, as() makes signed-in headers for an account,
 * and serve() runs one request and returns its answer. Where routing or a gate is the subject,
 * echo() takes the page's place, so the body shows which pattern matched or that the gate let the
 * request through. Hooks are replaced before the handlers under test are built, because they are
 * read at that point.
 */
#include "internal/webui/frame/routes.h"

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/devices_testutil.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/tables.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

using testing::Answer;
using testing::serve;

// A handler that answers 200 with the pattern it was registered under and
// the path values the patterns name.
httpd::Handler echo(std::string pattern) {
  // The pattern is moved into the closure, so the handler stays usable after the caller's string
  // is gone.
  return [pattern = std::move(pattern)](httpd::Request& r, httpd::Response& w) {
    std::string out = pattern;
    // Values are appended in the order of this list and not in the order of the path. A name the
    // pattern lacks gives an empty value and is left out. A new wildcard name in the table has to
    // be added here, or its value will not show in the answer.
    for (const char* k : {"device", "id", "deviceId", "keyId", "a", "b", "regionId", "dev", "slot"}) {
      if (auto v = r.PathValue(k); !v.empty()) out += std::string(" ") + k + "=" + v;
    }
    (void)w.Write(out);
  };
}

// Sessions need no password: member is acct_a, other acct_b, and an owner.
class ConsoleRoutes : public store::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The address equals the AdminEmail that console() passes in, and that is what makes this
    // account the owner. The password hash is a dummy, since no test here signs in with a
    // password.
    store::testing::Script(*s_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_owner', 'owner@example.test', 'x', '2026-01-01T00:00:00Z')");
    // The mix of scopes is used by the later tests: view has the @all scope, delete and terminal
    // use have @self, and no rename or terminal.config grant exists. PerTargetChecks also expects
    // exactly three capabilities, so a grant added here changes its count.
    for (const char* c : {"device.view@all", "device.delete@self", "terminal.use@self"}) {
      ASSERT_TRUE(s_->GrantCapability(ctx_, member_, c));
    }
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
  }
  // Each call makes a new server over the same store and issuer, so hooks set on one do not leak
  // into another, while sessions made by as() are valid on all of them.
  std::shared_ptr<server> console(bool writable = true) {
    return newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                                 .AdminEmail = "owner@example.test", .Writable = writable});
  }
  // The headers of a signed-in request of the account (CSRF token included).
  testing::HeaderList as(const std::string& account) {
    const std::string tok = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    // The CSRF header must stay last: tests that need a signed-in request without it call
    // pop_back() on this list. Its value is derived from the session token, so the two headers
    // have to come from the same token.
    return {{"Cookie", "velta_session=" + tok}, {"X-CSRF-Token", csrfTokenOf(tok)}};
  }
  void device(const std::string& id, const std::string& account, const std::string& vip) {
    // This method hides the base helper of the same name, so the call has to be qualified. The
    // argument order also differs: the base takes the virtual IP before the account, this one the
    // account first.
    protocol::Device d = DeviceFixture::device(id, vip, account);
    // A version that is easy to recognise, which PerTargetChecks reads back from the devices that
    // authorizeDevices returns.
    d.Version = "v1.2.3";
    create(d);
  }

  std::shared_ptr<token::Issuer> issuer_;
  const std::string owner_ = "acct_owner", member_ = "acct_a", other_ = "acct_b";
};

TEST_F(ConsoleRoutes, TheTableDispatchesByMethodAndSpecificity) {
  auto s = console();
  // A hook that answers for any name keeps the terminal records from having empty handlers.
  s->terminalPages = [](std::string_view name) { return echo(std::string(name)); };
  std::vector<routeSpec> specs = s->routeSpecs();
  ASSERT_EQ(specs.size(), 182u);
  httpd::Router mux;
  // The table's own handlers are not used. Each pattern answers with its own text, so page code
  // and access checks stay out of this test and the body alone tells which record won.
  for (const routeSpec& spec : specs) ASSERT_TRUE(mux.Handle(spec.pattern, echo(spec.pattern))) << spec.pattern;
  // No record duplicates or conflicts with another: registering any again is refused.
  for (const routeSpec& spec : specs) EXPECT_FALSE(mux.Handle(spec.pattern, echo(spec.pattern))) << spec.pattern;
  const httpd::Handler h = mux.AsHandler();

  // Fields left out of a case are empty strings, and the loop compares Allow and Location for each
  // case. A case that names neither therefore also asserts that the header is absent or empty.
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow, location;
  };
  // The cases pair fixed segments with wildcards that could also match. For example,
  // vip-reclaim/bulk goes to its own record while vip-reclaim/dev_1 falls to {deviceId}. In
  // dev%2F1 the encoded slash does not split the path: it is matched as one segment and then
  // decoded to dev/1. HEAD is served by the GET record, and a known path with an unlisted method
  // gives 405 with the methods it does accept.
  for (const auto& c : std::vector<Case>{
           {"GET", "/", 200, "GET /{$}"},
           {"GET", "/ui/", 200, "GET /ui/{$}"},
           {"GET", "/ui/static/v2/htmx.min.js", 200, "GET /ui/static/"},
           {"GET", "/ui/disconnects/export", 200, "GET /ui/disconnects/export"},
           {"GET", "/ui/disconnects/dev_1/ep_1", 200, "GET /ui/disconnects/{device}/{id} device=dev_1 id=ep_1"},
           {"GET", "/ui/disconnects/dev_1/ep_1/download", 200,
            "GET /ui/disconnects/{device}/{id}/download device=dev_1 id=ep_1"},
           {"POST", "/ui/admin/vip-reclaim/bulk", 200, "POST /ui/admin/vip-reclaim/bulk"},
           {"POST", "/ui/admin/vip-reclaim/account", 200, "POST /ui/admin/vip-reclaim/account"},
           {"POST", "/ui/admin/vip-reclaim/dev_1", 200, "POST /ui/admin/vip-reclaim/{deviceId} deviceId=dev_1"},
           {"POST", "/ui/admin/vip-reclaim/dev_1/restore", 200,
            "POST /ui/admin/vip-reclaim/{deviceId}/restore deviceId=dev_1"},
           {"DELETE", "/ui/admin/pair-policy/dev_a/dev_b", 200, "DELETE /ui/admin/pair-policy/{a}/{b} a=dev_a b=dev_b"},
           {"DELETE", "/ui/admin/derp-dial-override/dev_a/7", 200,
            "DELETE /ui/admin/derp-dial-override/{deviceId}/{regionId} deviceId=dev_a regionId=7"},
           {"POST", "/ui/devices/control-bulk", 200, "POST /ui/devices/control-bulk"},
           {"POST", "/ui/devices/dev%2F1/delete", 200, "POST /ui/devices/{deviceId}/delete deviceId=dev/1"},
           {"HEAD", "/ui/devices", 200, "GET /ui/devices"},
           {"GET", "/ui/admin/devterm/launch/dev_1/2", 200, "GET /ui/admin/devterm/launch/{dev}/{slot} dev=dev_1 slot=2"},
           {"OPTIONS", "/ui/admin/devterm/renew", 200, "OPTIONS /ui/admin/devterm/renew"},
           {"GET", "/ui/admin/terminal/a/b", 200, "GET /ui/admin/terminal/"},
           {"GET", "/ui/admin/pair-policy", 405, "", "PUT"},
           {"GET", "/ui/login/x", 404, "404 page not found\n"},
           {"GET", "/ui/nothing", 404, "404 page not found\n"},
           {"GET", "/ui", 301, "", "", "/ui/"},  // to the exact root, as the router does for any such path
       }) {
    Answer a = serve(h, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    // The bodies of the 405 and 301 answers are not compared; those cases are judged by status and
    // headers.
    if (c.status == 200 || c.status == 404) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(a.headers.Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(a.headers.Get("Location"), c.location) << c.target;
  }
}

TEST_F(ConsoleRoutes, TerminalPagesAreLeftOutUntilTheirHandlersAreInstalled) {
  auto s = console();
  std::size_t registered = 0;
  // A record whose page is absent still stands in the table with an empty handler, so counting the
  // non-empty ones gives the number of routes that registerRoutes would register.
  for (const routeSpec& spec : s->routeSpecs()) registered += spec.handler ? 1 : 0;
  // All 56 terminal pages are built: the terminal proxy, the edge
  // hand-off, the servers page with its body and three forms, its
  // device-proof card (GET and POST), the terminal gateway host save and
  // delete, the relay matrix save and switch, and the terminals page with
  // its body, row, slot note, host and entry bindings, settings, presets,
  // themes, kills and idle reaping, the device-terminal page with its
  // body, its five row writes, the launch page, open and renew (with its
  // preflight), the share's device-terminal grant, and the servers page's
  // device-terminal card with its eleven writes, its three relay-host
  // writes and the two adoption routes.
  EXPECT_EQ(registered, 182u);
  // From here on the requests go through the full chain of guards and access checks, not through
  // the bare table.
  const httpd::Handler h = s->routes();
  // The device-terminal page answers the same while the switch is off.
  for (const char* target : {"/ui/admin/devterm/body", "/ui/admin/devterm"}) {
    // The owner is used because that account passes the capability check; the 404 therefore comes
    // from the page and not from a missing grant. Its body is the same text that an unknown path
    // gives.
    Answer a = serve(h, "GET", target, as(owner_));
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found\n") << target;
  }
  // The share's device-terminal grant sits behind the sign-in like the share's other actions.
  EXPECT_EQ(serve(h, "POST", "/ui/shares/sh_1/devterm", as(owner_)).status, 400);  // no action
  // Without a session the answer is a redirect and not the 400 above, so the session check runs
  // before the handler looks at the action.
  EXPECT_EQ(serve(h, "POST", "/ui/shares/sh_1/devterm").status, 302);  // to the login page
  EXPECT_EQ(serve(h, "POST", "/ui/shares/sh_1/accept").status, 302);
}

// The table the families assemble: every record in its place, with its
// requirement and its writes' body, as the console has always listed them.
TEST_F(ConsoleRoutes, TheFamiliesAssembleTheTableInItsOrder) {
  // A record that names no body expects the form kind, so only the upload and JSON routes spell
  // theirs out.
  struct Record {
    std::string pattern, req, body = "form";
  };
  // Written out by hand and not derived from the code, so that a changed requirement shows up as a
  // failure. The comparison goes by position: a route added, removed or moved in the table needs
  // the same change at the same place here.
  const std::vector<Record> want{
      {"GET /ui/static/", "public"},
      {"GET /{$}", "public"},
      {"GET /ui/{$}", "public"},
      {"GET /ui/login", "public"},
      {"POST /ui/login", "public"},
      {"GET /ui/ping", "public"},
      {"GET /gw/authorize", "signed in"},
      {"GET /gw/callback", "public"},
      {"POST /ui/logout", "signed in"},
      {"POST /ui/reauth", "signed in"},
      {"GET /ui/help", "signed in"},
      {"GET /ui/board", "signed in"},
      {"GET /ui/board/messages", "signed in"},
      {"POST /ui/board/messages", "signed in"},
      {"POST /ui/board/messages/{id}/delete", "signed in"},
      {"GET /ui/devices", "cap device.view@self"},
      {"GET /ui/devices/table", "cap device.view@self"},
      {"GET /ui/v2/devices/{deviceId}/panel", "cap device.view@self"},
      {"GET /ui/v2/devices/{deviceId}/row", "cap device.view@self"},
      {"POST /ui/devices/{deviceId}/delete", "cap device.delete@self"},
      {"POST /ui/devices/{deviceId}/revoke", "cap device.delete@self"},
      {"POST /ui/devices/{deviceId}/exit-node", "cap device.exit_node@self"},
      {"POST /ui/devices/{deviceId}/key-expiry", "cap device.longlived@self"},
      {"POST /ui/devices/{deviceId}/note", "cap device.rename@self"},
      {"POST /ui/devices/{deviceId}/public-endpoint", "cap device.endpoint@all"},
      {"POST /ui/devices/{deviceId}/management-server", "owner"},
      {"POST /ui/devices/{deviceId}/control", "cap device.control@all"},
      {"POST /ui/devices/{deviceId}/state", "cap device.control@all"},
      {"POST /ui/devices/control-bulk", "cap device.control@all"},
      {"POST /ui/admin/devices/{deviceId}/suspend", "cap device.force@all"},
      {"POST /ui/admin/devices/{deviceId}/unsuspend", "cap device.force@all"},
      {"POST /ui/admin/devices/{deviceId}/kick", "cap device.force@all"},
      {"DELETE /ui/admin/devices/{deviceId}", "cap device.delete@all"},
      {"POST /ui/admin/devices/{deviceId}/note", "cap device.rename@all"},
      {"GET /ui/account", "signed in"},
      {"POST /ui/account/password", "signed in"},
      {"POST /ui/account/system-theme", "signed in"},
      {"POST /ui/v2/prefs/theme", "signed in"},
      {"GET /ui/users", "signed in"},
      {"POST /ui/users", "cap account.manage@global"},
      {"POST /ui/users/{id}/reset-password", "cap account.manage@global"},
      {"POST /ui/users/{id}/delete", "cap account.manage@global"},
      {"POST /ui/users/{id}/role", "signed in"},
      {"POST /ui/users/{id}/caps", "cap account.caps@global"},
      {"POST /ui/users/{id}/caps/reset", "cap account.caps@global"},
      {"POST /ui/account/caps-pool", "owner"},
      {"GET /ui/auth-keys", "signed in"},
      {"POST /ui/auth-keys", "cap authkey.create@self"},
      {"POST /ui/auth-keys/{keyId}/revoke", "cap authkey.revoke@self"},
      {"POST /ui/auth-keys/{keyId}/delete", "cap authkey.revoke@self"},
      {"POST /ui/auth-keys/clear-invalid", "cap authkey.revoke@self"},
      {"GET /ui/operations", "cap device.control@all"},
      {"GET /ui/operations/table", "cap device.control@all"},
      {"POST /ui/operations/control", "cap device.control@all"},
      {"POST /ui/operations/flag", "cap device.longlived@self"},
      {"POST /ui/operations/diag", "owner"},
      {"POST /ui/operations/state/{deviceId}", "cap device.control@all"},
      {"GET /ui/operations/state/{deviceId}", "cap device.control@all"},
      {"POST /ui/operations/upgrade-pause", "cap upgrade.pause@global"},
      {"POST /ui/operations/upgrade-resume", "cap upgrade.pause@global"},
      {"POST /ui/operations/upgrade-stop", "cap upgrade.pause@global"},
      {"GET /ui/topology", "cap topology.view@self"},
      {"GET /ui/topology/body", "cap topology.view@self"},
      {"POST /ui/topology/traceroute", "cap topology.trace@self"},
      {"PUT /ui/admin/pair-policy", "cap pairpolicy.manage@self"},
      {"POST /ui/admin/pair-policy/reset-all", "cap pairpolicy.manage@self"},
      {"DELETE /ui/admin/pair-policy/{a}/{b}", "cap pairpolicy.manage@self"},
      {"PUT /ui/admin/derp-dial-override", "cap device.dial_override@self"},
      {"DELETE /ui/admin/derp-dial-override/{deviceId}/{regionId}", "cap device.dial_override@self"},
      {"GET /ui/devices/{id}/endpoints", "cap device.endpoint_history@self"},
      {"GET /ui/disconnects", "cap disconnect.view@self"},
      {"GET /ui/disconnects/body", "cap disconnect.view@self"},
      {"POST /ui/disconnects/clear", "cap disconnect.manage@self"},
      {"POST /ui/disconnects/{device}/{id}/delete", "cap disconnect.manage@self"},
      {"GET /ui/disconnects/export", "cap disconnect.view@self"},
      {"GET /ui/disconnects/{device}/{id}/download", "cap disconnect.view@self"},
      {"GET /ui/disconnects/{device}/{id}", "cap disconnect.view@self"},
      {"GET /ui/diag/rows", "cap diag.view@self"},
      {"GET /ui/diag/{id}/download", "cap diag.view@self"},
      {"POST /ui/devices/{deviceId}/diag", "cap diag.run@self"},
      {"GET /ui/admin/exit-nodes", "cap exitnode.govern@global"},
      {"GET /ui/admin/exit-nodes/exempt", "cap exitnode.govern@global"},
      {"GET /ui/admin/exit-nodes/consume", "cap exitnode.govern@global"},
      {"GET /ui/admin/exit-nodes/supply", "cap exitnode.govern@global"},
      {"POST /ui/admin/exit-nodes/candidate", "cap device.exit_node@all"},
      {"POST /ui/admin/exit-nodes/use", "cap device.exit_node@all"},
      {"POST /ui/admin/exit-nodes/exempt", "cap device.exit_node@all"},
      {"POST /ui/admin/exit-nodes/reapply", "cap device.exit_node@all"},
      {"POST /ui/admin/exit-nodes/exempt/import", "cap device.exit_node@all", "upload"},
      {"GET /ui/admin/exit-nodes/exempt/export", "cap device.exit_node@all"},
      {"POST /ui/admin/exit-nodes/default-exempt", "cap exitnode.govern@global"},
      {"POST /ui/admin/exit-nodes/default-exempt/import", "cap exitnode.govern@global", "upload"},
      {"GET /ui/admin/exit-nodes/default-exempt/export", "cap exitnode.govern@global"},
      {"GET /ui/admin/routes", "cap route.govern@global"},
      {"GET /ui/admin/routes/advertise", "cap route.govern@global"},
      {"GET /ui/admin/routes/accept", "cap route.govern@global"},
      {"GET /ui/admin/routes/conflicts", "cap route.govern@global"},
      {"POST /ui/admin/routes/{deviceId}/advertise", "cap device.routes@all"},
      {"POST /ui/admin/routes/{deviceId}/accept", "cap device.routes@all"},
      {"POST /ui/admin/routes/{deviceId}/forward-nat", "cap device.routes@all"},
      {"POST /ui/admin/routes/{deviceId}/advertise-enable", "cap device.routes@all"},
      {"POST /ui/admin/routes/{deviceId}/approve-route", "cap device.routes@all"},
      {"POST /ui/admin/routes/{deviceId}/split-dns", "cap device.routes@all"},
      {"POST /ui/admin/routes/{deviceId}/split-dns-rules", "cap device.routes@all"},
      {"POST /ui/admin/devices/{deviceId}/vip", "cap vip.reclaim@global"},
      {"GET /ui/admin/vip-reclaim", "cap vip.reclaim@global"},
      {"POST /ui/admin/vip-reclaim/bulk", "cap vip.reclaim@global"},
      {"POST /ui/admin/vip-reclaim/orphan", "cap vip.reclaim@global"},
      {"POST /ui/admin/vip-reclaim/account", "cap vip.reclaim@global"},
      {"POST /ui/admin/vip-reclaim/{deviceId}/restore", "cap vip.reclaim@global"},
      {"POST /ui/admin/vip-reclaim/{deviceId}", "cap vip.reclaim@global"},
      {"GET /ui/shares", "signed in"},
      {"POST /ui/shares", "signed in"},
      {"POST /ui/shares/{id}/accept", "signed in"},
      {"POST /ui/shares/{id}/decline", "signed in"},
      {"POST /ui/shares/{id}/leave", "signed in"},
      {"POST /ui/shares/{id}/revoke", "signed in"},
      {"POST /ui/shares/{id}/dismiss", "signed in"},
      {"POST /ui/shares/{id}/caps", "signed in"},
      {"POST /ui/shares/{id}/devterm", "signed in"},
      {"POST /ui/shares/published/{id}/remove", "signed in"},
      {"GET /ui/admin/gateway", "cap gateway.manage@self"},
      {"POST /ui/admin/gateway/create", "cap gateway.manage@self"},
      {"POST /ui/admin/gateway/{id}/delete", "cap gateway.manage@self"},
      {"POST /ui/admin/gateway/{id}/toggle", "cap gateway.manage@self"},
      {"POST /ui/admin/gateway/{id}/edit", "cap gateway.manage@self"},
      {"POST /ui/admin/gateway/{id}/members", "cap gateway.manage@self"},
      {"GET /ui/admin/servers", "cap server.settings@global"},
      {"GET /ui/admin/servers/body", "cap server.settings@global"},
      {"POST /ui/admin/servers/settings", "cap server.settings@global"},
      {"POST /ui/admin/servers/download-limits", "cap server.settings@global"},
      {"POST /ui/admin/servers/coord-servers", "cap server.settings@global"},
      {"POST /ui/admin/servers/termgw-hosts/save", "cap server.settings@global"},
      {"POST /ui/admin/servers/termgw-hosts/delete", "cap server.settings@global"},
      {"POST /ui/admin/servers/relay-entries", "cap server.settings@global"},
      {"POST /ui/admin/servers/relay-switch", "cap server.settings@global"},
      {"GET /ui/admin/servers/device-proof", "cap server.settings@global"},
      {"POST /ui/admin/servers/device-proof", "cap server.settings@global"},
      {"GET /ui/admin/servers/devterm", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-mode", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-idle-reclaim", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-owner-self", "owner"},
      {"POST /ui/admin/servers/devterm-managed-termgw", "owner"},
      {"POST /ui/admin/servers/devterm-relays/save", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-relays/disable", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-relays/delete", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-relays/join-token", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-relays/replace-default", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-key-rotate", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-key-revoke", "cap server.settings@global"},
      {"POST /ui/admin/servers/devterm-relay-hosts/set", "owner"},
      {"POST /ui/admin/servers/devterm-relay-hosts/confirm", "owner"},
      {"POST /ui/admin/servers/devterm-relay-hosts/retry", "owner"},
      {"POST /ui/admin/servers/devterm-relay-hosts/adopt", "owner"},
      {"POST /ui/admin/servers/termgw-host-adopt", "owner"},
      {"GET /ui/admin/terminals", "cap terminal.use@self"},
      {"GET /ui/admin/terminals/body", "cap terminal.use@self"},
      {"GET /ui/admin/terminals/row", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/settings", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/kill", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/kill-host", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/reap-idle", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/preset", "cap terminal.config@self"},
      {"POST /ui/admin/terminals/device-host", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/device-entry", "cap server.settings@global"},
      {"POST /ui/admin/terminals/slot-note", "cap terminal.use@self"},
      {"POST /ui/admin/terminals/theme", "cap terminal.config@self"},
      {"POST /ui/account/terminal-theme", "cap terminal.config@self"},
      {"POST /ui/account/terminal-preset/{deviceId}", "cap terminal.config@self"},
      {"GET /ui/admin/terminal/", "signed in"},
      {"GET /ui/admin/terminal-edge/", "signed in"},
      {"GET /ui/admin/devterm", "cap terminal.use@self"},
      {"GET /ui/admin/devterm/body", "cap terminal.use@self"},
      {"POST /ui/admin/devterm/relay", "cap terminal.use@self"},
      {"POST /ui/admin/devterm/user", "cap terminal.use@self"},
      {"POST /ui/admin/devterm/end", "cap terminal.use@self"},
      {"POST /ui/admin/devterm/end-shared", "cap terminal.use@self"},
      {"POST /ui/admin/devterm/remark", "cap terminal.use@self"},
      {"GET /ui/admin/devterm/launch/{dev}/{slot}", "cap terminal.use@self"},
      {"POST /ui/admin/devterm/open", "cap terminal.use@self", "json"},
      {"OPTIONS /ui/admin/devterm/renew", "public"},
      {"POST /ui/admin/devterm/renew", "cap json terminal.use@self", "json"},
  };
  // Turns a requirement into the short text used in the list. The two capability kinds get
  // different prefixes, so swapping cap() for capJSON() is noticed even when the capability stays
  // the same.
  auto reqText = [](const requirement& q) -> std::string {
    switch (q.kind) {
      case reqKind::reqPublic:
        return "public";
      case reqKind::reqSignedIn:
        return "signed in";
      case reqKind::reqOwner:
        return "owner";
      case reqKind::reqCapability:
        return "cap " + q.cap;
      case reqKind::reqCapabilityJSON:
        return "cap json " + q.cap;
    }
    // Reached only for a value outside the enumerators; the text matches no expected record, so
    // the comparison fails visibly.
    return "?";
  };
  auto bodyText = [](writeBody b) -> std::string {
    switch (b) {
      case writeBody::form:
        return "form";
      case writeBody::upload:
        return "upload";
      case writeBody::json:
        return "json";
    }
    return "?";
  };
  // The handlers are only tested for being set and are never called here, so nothing in this test
  // depends on a session or on the store's content.
  const std::vector<routeSpec> got = console()->routeSpecs();
  // This has to stop the test when the sizes differ, because the loop indexes both vectors by the
  // length of want and would otherwise read past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The position is printed here because a wrong pattern is often a shifted one. The checks that
    // follow name the expected pattern, and none of them stops the loop, so one run reports each
    // record that differs.
    EXPECT_EQ(got[i].pattern, want[i].pattern) << "record " << i;
    EXPECT_EQ(reqText(got[i].req), want[i].req) << want[i].pattern;
    EXPECT_EQ(bodyText(got[i].body), want[i].body) << want[i].pattern;
    EXPECT_TRUE(got[i].handler) << want[i].pattern;
  }
}

TEST_F(ConsoleRoutes, GatesRefuseBeforeThePlaceholderAnswers) {
  const httpd::Handler h = console()->routes();
  // The field who selects the headers: "owner" and "member" are signed in with a CSRF token, and
  // an empty string sends no session at all.
  struct Case {
    std::string who, method, target;
    int status;
    std::string body;
  };
  // An empty body means that the body is not compared, not that it has to be empty. Whole pages
  // are thus checked by status alone, while refusals are checked to the letter, because the text
  // shows which gate or handler gave the answer. The missing-device case, for instance, proves
  // with "device not found" that the session, CSRF and capability checks were passed.
  for (const auto& c : std::vector<Case>{
           // The key must match exactly: device.view@all is not device.view@self.
           {"member", "GET", "/ui/devices", 403, "forbidden: missing capability device.view@self\n"},
           {"member", "POST", "/ui/account/caps-pool", 403, "forbidden: owner only\n"},
           {"member", "POST", "/ui/users/u_1/caps", 403, "forbidden: missing capability account.caps@global\n"},
           // Passed gates reach the page.
           {"owner", "GET", "/ui/devices", 200, ""},
           {"owner", "GET", "/ui/operations", 200, ""},
           {"owner", "GET", "/ui/topology", 200, ""},
           {"owner", "GET", "/ui/admin/routes", 200, ""},
           {"owner", "GET", "/ui/admin/vip-reclaim", 200, ""},
           {"member", "GET", "/ui/admin/vip-reclaim", 403, "forbidden: missing capability vip.reclaim@global\n"},
           // Past the owner gate the handler answers: an empty action.
           {"owner", "POST", "/ui/admin/servers/devterm-relay-hosts/adopt", 400,
            "action 必须是 adopt / readopt / confirm_adopt / confirm_readopt / release / apply / reapply / confirm_apply / confirm_reapply\n"},
           {"member", "GET", "/ui/account", 200, ""},
           {"member", "GET", "/ui/help", 200, ""},
           // A built handler's own refusal: the device does not exist.
           {"member", "POST", "/ui/devices/dev_1/delete", 404, "device not found\n"},
           {"", "GET", "/ui/devices", 302, ""},
           {"", "GET", "/ui/ping", 204, ""},
           {"", "GET", "/", 302, ""},
       }) {
    // The headers are made anew for each case, so no case depends on the session of another.
    auto headers = c.who == "owner" ? as(owner_) : c.who == "member" ? as(member_) : testing::HeaderList{};
    Answer a = serve(h, c.method, c.target, headers);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.who << " " << c.target;
    }
  }
  // Together these two lines follow a signed-out visitor: /ui/ leads to the devices page, and the
  // session check there leads to the login page, with the wanted path percent-encoded in next so
  // that it fits in a query string.
  EXPECT_EQ(serve(h, "GET", "/ui/").headers.Get("Location"), "/ui/devices");
  EXPECT_EQ(serve(h, "GET", "/ui/devices").headers.Get("Location"), "/ui/login?next=%2Fui%2Fdevices");
  // A signed-in write without the session's CSRF token.
  auto noToken = as(member_);
  // Removes the CSRF header, which as() puts last, and keeps the session cookie.
  noToken.pop_back();
  // The same request with the token got 404 from the handler above, so the 403 here can only come
  // from the CSRF check in front of it.
  EXPECT_EQ(serve(h, "POST", "/ui/devices/dev_1/delete", noToken).status, 403);
}

TEST_F(ConsoleRoutes, WrapRouteByKind) {
  auto s = console();
  // wrapRoute looks at devtermRenewGate when it is called. After a change of the hook a handler
  // has to be wrapped again; those wrapped earlier keep the gate they were built with.
  auto wrapped = [&](reqKind k, std::string cap) { return s->wrapRoute("", k, cap, echo("passed")); };
  // The console installs the renew gate: a request without an Origin is
  // refused before the session check.
  Answer a = serve(wrapped(reqKind::reqCapabilityJSON, "terminal.use@self"), "POST", "/x");
  // A signed-out request would get 401 from the session check, so the 403 shows that the gate
  // answered first.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"error\":\"forbidden\"}\n");
  // The session and capability checks of the kind, behind a gate that
  // lets everything through (the gate's own checks are the renew
  // endpoint's tests).
  s->devtermRenewGate = nullptr;
  // Wrapped after the gate was cleared, so the session check is now the outermost layer.
  auto json = wrapped(reqKind::reqCapabilityJSON, "terminal.use@self");
  a = serve(json, "POST", "/x");
  // This kind answers a missing session with a status and JSON, where the page kinds redirect to
  // the login page.
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto noToken = as(member_);
  noToken.pop_back();
  EXPECT_EQ(serve(json, "POST", "/x", noToken).body, "passed");  // no CSRF check on this kind
  // The member holds terminal.use@self but not terminal.config@self, so the session check passes
  // and the capability check refuses. The body has the same shape as the gate's refusal.
  a = serve(wrapped(reqKind::reqCapabilityJSON, "terminal.config@self"), "POST", "/x", as(member_));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"error\":\"forbidden\"}\n");
  // The owner passes any capability text, even one no catalog lists.
  EXPECT_EQ(serve(wrapped(reqKind::reqCapability, "made.up@nowhere"), "GET", "/x", as(owner_)).body, "passed");
  EXPECT_EQ(serve(wrapped(reqKind::reqPublic, ""), "GET", "/x").body, "passed");
  // With the two lines above this separates the kinds: the same signed-out request passes a public
  // route and is redirected by one that needs a session.
  EXPECT_EQ(serve(wrapped(reqKind::reqSignedIn, ""), "GET", "/x").status, 302);

  // The renew gate runs in front of the session check.
  int gated = 0;
  s->devtermRenewGate = [&](httpd::Handler next) {
    // The handler refers to the counter, which outlives it within this test, but copies next,
    // because that parameter is gone when the gate function returns.
    return [&gated, next](httpd::Request& r, httpd::Response& w) {
      ++gated;
      next(r, w);
    };
  };
  // The request is counted by the gate and still refused with 401 behind it. Were the order
  // reversed, the session check would answer first and the counter would stay at 0.
  EXPECT_EQ(serve(wrapped(reqKind::reqCapabilityJSON, "terminal.use@self"), "POST", "/x").status, 401);
  EXPECT_EQ(gated, 1);
}

TEST_F(ConsoleRoutes, TheBulkGuardSitsInsideTheCapabilityCheck) {
  auto s = console();
  std::vector<std::string> seen;
  // Replaces the guard with one that records the path and lets the request on. It has to be set
  // before routes(), since the table wraps its guarded handlers while it is being built.
  s->bulkReauthGuard = [&](httpd::Handler next) {
    return [&seen, next](httpd::Request& r, httpd::Response& w) {
      seen.push_back(r.Path());
      next(r, w);
    };
  };
  const httpd::Handler h = s->routes();
  // The member lacks the capability, so the request ends before the guard and leaves no entry in
  // seen.
  EXPECT_EQ(serve(h, "POST", "/ui/admin/devices/dev_1/kick", as(member_)).status, 403);  // no device.force@all
  EXPECT_EQ(serve(h, "POST", "/ui/devices/dev_1/delete", as(member_)).status, 404);     // gate passed
  EXPECT_EQ(serve(h, "POST", "/ui/admin/devices/dev_1/kick", as(owner_)).status, 204);  // a missing device: done
  EXPECT_EQ(serve(h, "POST", "/ui/devices/dev_1/revoke", as(owner_)).status, 404);      // not guarded
  // Two of the four requests are recorded. The first was stopped by the capability check in front
  // of the guard, and the revoke route is not wrapped by the guard. The order is that of the
  // requests.
  EXPECT_EQ(seen, (std::vector<std::string>{"/ui/devices/dev_1/delete", "/ui/admin/devices/dev_1/kick"}));
}

TEST(ConsoleNav, CollapsedOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> cookie;
    bool want;
  };
  // The near misses cover both halves of the match: "01" and "11" would pass a numeric or a prefix
  // test, and sidebar_collapsed_x would pass a loose test of the name. The second case shows that
  // the cookie is found behind another one in the same header.
  for (const auto& c : std::vector<Case>{{"sidebar_collapsed=1", true},
                                         {"a=b; sidebar_collapsed=1", true},
                                         {"sidebar_collapsed=true", false},
                                         {"sidebar_collapsed=01", false},
                                         {"sidebar_collapsed=11", false},
                                         {"sidebar_collapsed=", false},
                                         {"sidebar_collapsed_x=1", false},
                                         {std::nullopt, false}}) {
    httpd::Headers h;
    // A missing header is a case of its own and differs from a cookie with an empty value, so the
    // header is added only when the case has one.
    if (c.cookie) h.Add("Cookie", *c.cookie);
    auto r = httpd::Request::Make("GET", "/ui/devices", std::move(h), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(navCollapsedOf(*r), c.want) << c.cookie.value_or("<none>");
  }
}

// The per-target checks as a handler sees them, behind the session check.
TEST_F(ConsoleRoutes, PerTargetChecks) {
  // Two devices belong to the member and one to another account, so that lists can be made of own
  // devices only or of a mix.
  device("dev_m", member_, "100.64.0.2");
  device("dev_m2", member_, "100.64.0.3");
  device("dev_o", other_, "100.64.0.4");
  auto s = console();
  // A slot for the code under test. The handler below calls whatever it holds at the time of the
  // request, so one wrapped handler serves all the checks.
  httpd::Handler body;
  const httpd::Handler h = s->auth([&](httpd::Request& r, httpd::Response& w) { body(r, w); });
  // Puts the function into the slot and sends one signed-in request, so that the checks in it see
  // a request that has been through the session check. It is a GET, which keeps the CSRF check out
  // of the picture.
  auto run = [&](const std::string& who, httpd::Handler fn) {
    body = std::move(fn);
    return serve(h, "GET", "/x", as(who));
  };

  // authorize takes the action without its scope and the target account separately, and works out
  // from the grants whether that target is covered. can asks for one exact key instead, which is
  // why device.view@self is refused although device.view@all is held.
  run(member_, [&](httpd::Request& r, httpd::Response&) {
    EXPECT_TRUE(authorize(r, "device.delete", member_));   // self scope, own account
    EXPECT_FALSE(authorize(r, "device.delete", other_));   // self scope, another account
    EXPECT_FALSE(authorize(r, "device.delete", ""));       // self scope, no target
    EXPECT_TRUE(authorize(r, "device.view", other_));      // all scope, any account
    EXPECT_TRUE(authorize(r, "device.view", ""));          // all scope, even without a target
    EXPECT_FALSE(authorize(r, "device.rename", member_));  // not granted
    EXPECT_TRUE(can(r, "device.view@all"));
    EXPECT_FALSE(can(r, "device.view@self"));
    EXPECT_FALSE(isOwnerCtx(r));
    EXPECT_EQ(accountIDFrom(r), member_);
    EXPECT_EQ(capsFrom(r).size(), 3u);
    EXPECT_TRUE(s->canManageTerminalTarget(r, member_));
    EXPECT_FALSE(s->canManageTerminalTarget(r, other_));
    EXPECT_TRUE(s->canManageTerminalDevice(r, "dev_m"));
    EXPECT_FALSE(s->canManageTerminalDevice(r, "dev_o"));
    EXPECT_FALSE(s->canManageTerminalDeviceRow(r, "dev_o"));
    EXPECT_FALSE(s->devtermVisible(r));
  });
  // The owner's capability list is empty and yet each check passes. Owner rights are therefore not
  // expressed as grants, and code that looks only at capsFrom would take the owner for an account
  // without rights.
  run(owner_, [&](httpd::Request& r, httpd::Response&) {
    EXPECT_TRUE(authorize(r, "device.delete", other_));
    EXPECT_TRUE(isOwnerCtx(r));
    EXPECT_TRUE(capsFrom(r).empty());
    EXPECT_TRUE(s->canManageTerminalDevice(r, "dev_o"));
  });

  // authorizeDevices is all or nothing; repeats and empty ids are skipped.
  run(member_, [&](httpd::Request& r, httpd::Response&) {
    // Four ids go in and two entries come out: the repeated dev_m is counted once and the empty id
    // is dropped without failing the call.
    auto ok = s->authorizeDevices(r, "device.delete", {"dev_m", "dev_m", "", "dev_m2"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
    EXPECT_EQ(ok->at("dev_m").AccountID, member_);
    EXPECT_EQ(ok->at("dev_m").Version, "v1.2.3");
    // A single foreign or unknown id refuses the whole list, so the caller gets no partial result
    // to act on by mistake.
    EXPECT_FALSE(s->authorizeDevices(r, "device.delete", {"dev_m", "dev_m", "", "dev_o"}));
    EXPECT_FALSE(s->authorizeDevices(r, "device.delete", {"dev_m", "dev_missing"}));
  });

  // A refused act answers exactly like a missing device, and so does a store failure.
  auto refusal = [&](const std::string& id) {
    // The id is copied into the closure, while the server is reached by reference. The handler
    // writes nothing itself, so the answer that comes back is entirely the work of
    // authorizeDevice.
    return run(member_, [&, id](httpd::Request& r, httpd::Response& w) {
      EXPECT_FALSE(s->authorizeDevice(w, r, "device.delete", id)) << id;
    });
  };
  Answer own = run(member_, [&](httpd::Request& r, httpd::Response& w) {
    // On success the account of the device is returned and the response is left untouched, hence
    // the plain 200 below.
    EXPECT_EQ(s->authorizeDevice(w, r, "device.delete", "dev_m"), member_);
  });
  EXPECT_EQ(own.status, 200);
  // These three are taken while the devices table still exists; after the rename below they would
  // only repeat the store failure.
  const Answer other = refusal("dev_o"), missing = refusal("dev_missing"), empty = refusal("");
  store::testing::Script(*s_, "ALTER TABLE devices RENAME TO devices_gone");
  // dev_m belongs to the member and was authorized a moment ago, so this refusal comes from the
  // failing store and not from a missing right.
  const Answer failed = refusal("dev_m");
  // The four answers have to agree in status, text and content type, so that a caller cannot tell
  // a device of another account from one that does not exist.
  for (const Answer* a : {&other, &missing, &empty, &failed}) {
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->body, "device not found\n");
    EXPECT_EQ(a->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Compares the number of headers as well, since an additional header on one of the refusals
  // would give the difference away.
  EXPECT_EQ(other.headers.All().size(), failed.headers.All().size());
}

}  // namespace
}  // namespace webui
