// The terminals page's tests over a seeded store: a stand-in local session
// manager, a host set the test sets, and the owner's device D.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/webterm/tmux.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/registry.h"

namespace webui::testing {

using namespace std::chrono_literals;

// Sessions by account; an account in failing answers an error.
class fakeSessions final : public webterm::SessionManager {
 public:
  // Independent of the whole-box list below: Kill removes from this map and KillBySocket from that
  // list. A test that needs a session in both has to set both, and one kill leaves the other view
  // unchanged.
  std::map<std::string, std::vector<termproto::Session>> byAccount;
  std::set<std::string> failing;
  // Counts calls to List, failed ones included, as it is raised before the failure check.
  int lists = 0;
  // The whole box's sessions, every socket.
  std::vector<termproto::HostWebtermSession> all;
  bool allFails = false;
  base::Result<std::vector<termproto::Session>> List(const base::Context&, std::string_view accountID) override {
    ++lists;
    if (failing.contains(std::string(accountID))) return base::Fail(base::Error("webterm list-sessions: boom"));
    auto it = byAccount.find(std::string(accountID));
    // An account with no entry has no sessions; that is an empty list, not an error.
    return it == byAccount.end() ? std::vector<termproto::Session>{} : it->second;
  }
  // Kills by account and name, each ending the listed session unless
  // killFails.
  std::vector<std::string> kills;
  bool killFails = false;
  base::Result<void> Kill(const base::Context&, std::string_view accountID, std::string_view name) override {
    // Recorded before the failure check, so a test can also see an attempt that was answered with
    // an error.
    kills.push_back(std::string(accountID) + "/" + std::string(name));
    if (killFails) return base::Fail(base::Error("tmux kill-session: boom"));
    // A name that isn't listed is no error: nothing is erased and the kill succeeds.
    std::erase_if(byAccount[std::string(accountID)], [&](const termproto::Session& s) { return s.Name == name; });
    return {};
  }
  // The two device-wide kills succeed without removing or recording anything.
  base::Result<void> KillDeviceSessions(const base::Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    return {};
  }
  base::Result<void> KillDeviceSessionsForAccount(const base::Context&, std::string_view, std::string_view,
                                                  std::string_view) override {
    return {};
  }
  base::Result<std::vector<termproto::HostWebtermSession>> ListAllHostSessions(const base::Context&) override {
    if (allFails) return base::Fail(base::Error("webterm list sockets: boom"));
    return all;
  }
  std::vector<std::string> socketKills;  // "socket uid gid name"
  base::Result<void> KillBySocket(const base::Context&, std::string_view socket, std::uint32_t uid, std::uint32_t gid,
                                  std::string_view name) override {
    // Recorded whether or not the kill then fails. The uid and gid appear only in this record; the
    // removal below goes by socket and name.
    socketKills.push_back(std::string(socket) + " " + std::to_string(uid) + " " + std::to_string(gid) + " " +
                          std::string(name));
    // The same switch fails kills by account and kills by socket.
    if (killFails) return base::Fail(base::Error("tmux kill-session: boom"));
    std::erase_if(all, [&](const termproto::HostWebtermSession& s) { return s.SocketPath == socket && s.Name == name; });
    return {};
  }
};

class fixedRegistry : public coordsvc::TerminalRegistry {
 public:
  // The set is const behind a shared pointer. A change puts in a new set, so a snapshot handed out
  // earlier keeps its old content.
  std::shared_ptr<const webterm::HostSet> set = std::make_shared<webterm::HostSet>();
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context&) override { return set; }
};

// The owner (acct_owner) has device D "web01" at 10.168.0.2; acct_a holds
// terminal.use@self and owns a1 at 10.168.0.7; acct_b owns b1.
class TerminalsPage : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // Devices, grants and fakes are all in place before start(), so the first request already sees
    // them.
    auto d = device("D", "10.168.0.2", "acct_owner");
    d.Hostname = "web01";
    create(d);
    create(device("a1", "10.168.0.7"));
    create(device("b1", "10.168.0.9", "acct_b"));
    grant("acct_a", {"terminal.use@self"});
    sessions_ = std::make_shared<fakeSessions>();
    registry_ = std::make_shared<fixedRegistry>();
    auto deps = consoleDeps();
    deps.WebtermSessions = sessions_;
    deps.TerminalRegistry = registry_;
    // Called after the fakes are set, so an override can replace them, and before start() takes
    // the deps by move.
    configure(deps);
    start(std::move(deps));
  }
  // The console's deps before it starts (a standby's flags, say).
  virtual void configure(Deps&) {}
  void registerHost(const std::string& id, const std::string& url) {
    // Works on a copy, raises Gen and swaps the copy in, since the published set is const and may
    // still be held by a reader. Hosts added earlier are kept.
    auto set = std::make_shared<webterm::HostSet>(*registry_->set);
    set->Gen++;
    // The host record and the issuer for the same id use one secret. A fake host built with
    // secret_ therefore shares it with the console.
    set->Hosts[id] = webterm::Host{.Name = "Host " + id, .URL = url, .Secret = secret_};
    set->Issuers[id] = token::Issuer::NewIssuerWithSecrets({secret_}, 24h);
    registry_->set = set;
  }
  void bind(const std::string& device, const std::string& viewer, const std::string& host) {
    // REPLACE lets a test bind the same device and viewer again to move the device to another
    // host. The empty entry_id means that no relay entry is chosen.
    store::testing::Script(*s_, "INSERT OR REPLACE INTO device_terminal_host (device_id, viewer_account_id, host, "
                                "entry_id) VALUES ('" + device + "', '" + viewer + "', '" + host + "', '')");
  }
  void bindEntry(const std::string& device, const std::string& viewer, const std::string& host,
                 const std::string& entry) {
    // The same row as bind() writes, but with a relay entry; addEntry puts the matching entry into
    // the host set.
    store::testing::Script(*s_, "INSERT OR REPLACE INTO device_terminal_host (device_id, viewer_account_id, host, "
                                "entry_id) VALUES ('" + device + "', '" + viewer + "', '" + host + "', '" + entry +
                                    "')");
  }
  // A relay entry in the host set: entry fronts target.
  void addEntry(const std::string& target, const std::string& entry) {
    auto set = std::make_shared<webterm::HostSet>(*registry_->set);
    set->Gen++;
    set->Entries[target][entry] = "https://" + entry + ".edge.test/relay/" + target;
    registry_->set = set;
  }
  void note(const std::string& device, const std::string& viewer, int slot, const std::string& text,
            const std::string& host = "coord") {
    // The host is part of the row, so one slot can carry a different note on each host. The
    // default is the coordinator's box.
    store::testing::Script(*s_, "INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, "
                                "note, updated_at) VALUES ('" + host + "', '" + device + "', '" + viewer + "', " +
                                    std::to_string(slot) + ", '" + text + "', 't')");
  }
  void shareTerminal(const std::string& owner, const std::string& grantee, const std::string& device) {
    // The share is stored as accepted and with its terminal capability, so it counts without any
    // accept step. The id is made from the device alone, so two shares of one device would get the
    // same id.
    store::testing::Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                                "owner_device_id, status, created_at, updated_at, caps) VALUES ('s-" + device +
                                    "', '" + owner + "', '" + grantee + "', '" + device +
                                    "', 'accepted', 't', 't', '[\"share.terminal\"]')");
  }

  std::shared_ptr<fakeSessions> sessions_;
  std::shared_ptr<fixedRegistry> registry_;
  const std::string secret_ = std::string(40, 's');
};

}  // namespace webui::testing
