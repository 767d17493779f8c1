/*
 * Runs server::baseData inside a signed-in request and checks the frame it returns for an owner,
 * for members with some or no capabilities, and for failing reads. The fixture seeds accounts and
 * devices in a test store; grant and the theme setters change that store, and frame then builds a
 * console server over it, issues a session and sends a GET through the session check. Because the
 * store is shared, whatever a test grants stays in force for its later frames. The last test skips
 * the session check to show that the frame needs a signed-in account.
 */
#include "internal/webui/frame/frame.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/rbac/rbac.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// acct_a and acct_b from the fixture, and the owner; sessions need no password.
class PageFrame : public store::testing::DeviceFixture {
 protected:
  // One device for acct_a and two for acct_b, so an own-account count (1 or 2) cannot be mistaken
  // for the total of 3.
  void SetUp() override {
    DeviceFixture::SetUp();
    // The address must equal the AdminEmail that frame passes to the server, or this account would
    // not be taken for the owner.
    store::testing::Script(*s_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_owner', 'owner@example.test', 'x', '2026-01-01T00:00:00Z')");
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    create(device("d1", "10.0.0.1", "acct_a"));
    create(device("d2", "10.0.0.2", "acct_b"));
    create(device("d3", "10.0.0.3", "acct_b"));
  }
  // ASSERT_TRUE returns from this helper alone; the calling test is marked failed but runs on.
  void grant(const std::string& account, std::initializer_list<const char*> caps) {
    for (const char* c : caps) ASSERT_TRUE(s_->GrantCapability(ctx_, account, c));
  }
  // The frame of a signed-in GET of the account, through the session check.
  std::optional<baseData> frame(const std::string& account, bool writable = true, std::string extraCookie = "") {
    // A new server for each call, over the same store, so grants and themes written between two
    // calls show in the second frame.
    auto s = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                                   .AdminEmail = "owner@example.test", .Writable = writable});
    // Filled by the handler through its reference capture; stays empty when baseData fails or the
    // handler is not reached, which the callers catch with ASSERT_TRUE.
    std::optional<baseData> got;
    auto h = s->auth([&](httpd::Request& r, httpd::Response&) {
      auto f = s->baseData(r, "help");
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(f.has_value()) << f.error().Text();
      if (f) got = std::move(*f);
    });
    // Kept in the fixture so that a test can derive the CSRF token expected for this very session.
    token_ = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    std::string cookie = "velta_session=" + token_ + extraCookie;
    auto a = testing::serve(h, "GET", "/ui/help", {{"Cookie", cookie}});
    EXPECT_EQ(a.status, 200);
    return got;
  }
  // The log lines written while fn runs.
  template <typename Fn>
  std::vector<std::string> logged(Fn fn) {
    std::vector<std::string> lines;
    std::mutex mu;
    base::SetLogSink([&](std::string_view l) {
      // Serialises appends in case lines are logged from more than one thread.
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    fn();
    // The sink refers to lines and mu, so it must be removed before they go out of scope.
    base::SetLogSink(nullptr);
    return lines;
  }
  static bool contains(const std::vector<std::string>& lines, std::string_view part) {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<token::Issuer> issuer_;
  std::string token_;  // the session of the last frame
};

// Nothing is granted here: the owner's capabilities come from the catalog itself, not from the
// store.
TEST_F(PageFrame, TheOwnerCanEveryCatalogKey) {
  auto f = frame("acct_owner");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Email, "owner@example.test");
  EXPECT_EQ(f->CSRF.Value(), csrfTokenOf(token_));
  EXPECT_EQ(f->Active, "help");
  EXPECT_TRUE(f->IsAdmin);
  EXPECT_EQ(f->CoordVersion, "v3.17.0");
  EXPECT_FALSE(f->IsReadOnly);
  for (const auto& c : rbac::AllCapSet()) EXPECT_TRUE(f->Can(c)) << c;
  // Pins the size of the catalog; adding or removing a capability means changing this number.
  EXPECT_EQ(rbac::AllCapSet().size(), 50u);
  EXPECT_TRUE(f->Can("server.settings@global"));
  EXPECT_TRUE(f->Can("vip.reclaim@global"));
  // Ownership is no blanket yes: Can still looks the key up, and a key outside the catalog is
  // refused.
  EXPECT_FALSE(f->Can("nope@self"));
  EXPECT_EQ(f->NavDeviceCount, 3);
  EXPECT_FALSE(f->NavDevTerm);  // hidden until the device-terminal pages exist
  EXPECT_EQ(f->ReauthExpiresIn(), 0);
}

TEST_F(PageFrame, DeviceCounterFollowsTheViewScope) {
  grant("acct_b", {"device.view@self"});
  auto self = frame("acct_b");
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->IsAdmin);
  EXPECT_EQ(self->NavDeviceCount, 2);  // the own account's devices
  EXPECT_TRUE(self->Can("device.view@self"));
  EXPECT_FALSE(self->Can("device.view@all"));

  // Adds to the earlier grant, so acct_b now holds both scopes and the count goes from its own 2
  // devices to all 3.
  grant("acct_b", {"device.view@all"});
  auto all = frame("acct_b");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->NavDeviceCount, 3);

  // device.view@all alone does not show the counter.
  grant("acct_a", {"device.view@all"});
  auto onlyAll = frame("acct_a");
  ASSERT_TRUE(onlyAll);
  // acct_a owns d1, so 0 here means that no count was made, not that there was nothing to count.
  EXPECT_EQ(onlyAll->NavDeviceCount, 0);
}

// The extra cookie travels beside the session cookie and reaches NavCollapsed by way of the
// session info.
TEST_F(PageFrame, AMemberWithoutCapabilitiesHasNoCaps) {
  auto f = frame("acct_a", /*writable=*/false, "; sidebar_collapsed=1");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Caps.has_value());
  EXPECT_FALSE(f->Can("device.view@self"));
  EXPECT_EQ(f->NavDeviceCount, 0);
  EXPECT_TRUE(f->IsReadOnly);
  EXPECT_TRUE(f->NavCollapsed);
}

TEST_F(PageFrame, ThemeAndLabel) {
  struct Case {
    std::optional<std::string> stored;
    const char* theme;
    const char* label;
  };
  // The first row has nothing stored: the theme stays empty while its label is already that of
  // "auto".
  const Case cases[] = {
      {std::nullopt, "", "跟随系统"}, {"dark", "dark", "深色"}, {"auto", "auto", "跟随系统"},
      {"oled", "oled", "纯黑"},       {"vscode", "vscode", "VS Code"}, {"light", "light", "浅色"},
  };
  for (const auto& c : cases) {
    // Clears the row of the previous case; without this the nullopt case would depend on its place
    // in the table.
    store::testing::Script(*s_, "DELETE FROM account_system_theme");
    if (c.stored) {
      ASSERT_TRUE(s_->SetAccountSystemTheme(ctx_, "acct_a", *c.stored, base::Time::Now()));
    }
    auto f = frame("acct_a");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SystemTheme, c.theme);
    EXPECT_EQ(f->SystemThemeLabel, c.label);
  }
  EXPECT_EQ(themeLabel("mauve"), "跟随系统");
}

TEST_F(PageFrame, AFailedThemeReadOrCountDegradesAndLogs) {
  grant("acct_a", {"device.view@self"});
  // Stored before the table is renamed, so the empty theme expected below can come only from the
  // failed read and not from a missing preference.
  ASSERT_TRUE(s_->SetAccountSystemTheme(ctx_, "acct_a", "dark", base::Time::Now()));
  // Renaming the tables makes the two reads fail while the account and session lookups keep
  // working.
  store::testing::Script(*s_, "ALTER TABLE account_system_theme RENAME TO account_system_theme_gone");
  store::testing::Script(*s_, "ALTER TABLE account_device_counts RENAME TO account_device_counts_gone");
  std::optional<baseData> f;
  auto lines = logged([&] { f = frame("acct_a"); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SystemTheme, "");
  EXPECT_EQ(f->SystemThemeLabel, "跟随系统");
  EXPECT_EQ(f->NavDeviceCount, 0);
  EXPECT_TRUE(contains(lines, "webui: system theme read failed (using auto): ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(contains(lines, "webui: device count failed (sidebar pill hidden): "))
      << ::testing::PrintToString(lines);
}

TEST_F(PageFrame, WithoutASignedInAccountTheFrameFails) {
  auto s = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                                 .AdminEmail = "owner@example.test", .Writable = true});
  // Made directly and not passed through auth, so the request carries no account for baseData to
  // find.
  auto r = httpd::Request::Make("GET", "/ui/help", {}, "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(s->baseData(*r, "help").has_value());
}

}  // namespace
}  // namespace webui
