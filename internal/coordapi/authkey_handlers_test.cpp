/*
 * Drives the auth-key endpoints through HTTP-style requests and checks the answers against the
 * store, the creation counter and the log. The fixture gives one account the rights to create and
 * revoke its own keys and leaves the second without them, so that account serves both as the
 * refused caller and as the owner of a key that must stay untouched. Creation is tested through
 * real mints, while the revocation test plants its keys straight in the store. The rows of the
 * revocation table share that store and depend on their order.
 */
#include <gtest/gtest.h>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/crypto/authkey.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;

class AuthKeyHandlers : public testing::AgentAPI {
 protected:
  // The base SetUp runs first because the grants go through its store, context and account.
  void SetUp() override {
    AgentAPI::SetUp();
    for (const char* cap : {"authkey.create@self", "authkey.revoke@self"}) {
      ASSERT_TRUE(st_->GrantCapability(ctx_, acctA_, cap).has_value());
    }
  }
  // A key stored without bcrypt.
  void storedKey(const std::string& id, const std::string& account) {
    // The word stored as the hash matches no secret. That is enough here, since revocation finds a
    // key by its id and no test presents the secret of a planted key.
    protocol::AuthKey k;
    k.KeyID = id;
    k.AccountID = account;
    k.Reusable = true;
    k.ExpiresAt = base::Time::Now().Add(1h);
    k.CreatedAt = base::Time::Now();
    ASSERT_TRUE(st_->CreateAuthKey(ctx_, k, "hash").has_value());
  }
  // A device revoked by a cascade is no longer returned by GetDevice, so a failed lookup is read
  // as revoked.
  bool live(const std::string& device) { return st_->GetDevice(ctx_, device).has_value(); }
  // The counter keeps its value from test to test, so callers compare with a reading taken
  // beforehand and not with a fixed number.
  static double created(const char* reusable) {
    return Metrics().AuthKeyCreatedTotal.WithLabelValues({reusable}).Value();
  }
};

TEST_F(AuthKeyHandlers, CreateRefusals) {
  const std::string expiresMsg = "expiresInSeconds must be in [60, 31536000]";
  struct Case {
    std::string name;
    std::string body;
    std::string code, msg;
  };
  // The expiry rows sit one second outside each limit, and the absent row shows that a missing
  // expiry is refused like one out of range. In the row with three tags the first is well-formed
  // and "web" lacks the prefix, so the message names "web" and the third is never reached. The
  // long list runs from a to q, 17 tags, one over the limit.
  for (const auto& c : std::vector<Case>{
           {"59 seconds", R"({"expiresInSeconds":59})", "bad_expires", expiresMsg},
           {"one more than a year", R"({"expiresInSeconds":31536001})", "bad_expires", expiresMsg},
           {"negative", R"({"expiresInSeconds":-60})", "bad_expires", expiresMsg},
           {"absent", R"({"reusable":true})", "bad_expires", expiresMsg},
           {"tag: alone", R"({"expiresInSeconds":60,"tags":["tag:"]})", "bad_tag", R"(tag "tag:" is not well-formed)"},
           {"upper case", R"({"expiresInSeconds":60,"tags":["tag:Web"]})", "bad_tag",
            R"(tag "tag:Web" is not well-formed)"},
           {"a space", R"({"expiresInSeconds":60,"tags":["tag:a b"]})", "bad_tag", R"(tag "tag:a b" is not well-formed)"},
           {"the first bad tag decides", R"({"expiresInSeconds":60,"tags":["tag:ok_1-x","web","tag:\n"]})", "bad_tag",
            R"(tag "web" is not well-formed)"},
           {"17 tags", R"({"expiresInSeconds":60,"tags":["tag:a","tag:b","tag:c","tag:d","tag:e","tag:f","tag:g",)"
                       R"("tag:h","tag:i","tag:j","tag:k","tag:l","tag:m","tag:n","tag:o","tag:p","tag:q"]})",
            "bad_tag", "at most 16 tags"},
           {"not JSON", "{", "bad_json", "invalid JSON body"},
       }) {
    SCOPED_TRACE(c.name);
    // Both labels are added up, so a wrongly counted key shows whether or not it was reusable.
    const double before = created("false") + created("true");
    expectRefusal(ask("POST", "/v1/auth-keys", bearer(acctA_), c.body), 400, c.code, c.msg);
    EXPECT_EQ(created("false") + created("true"), before);
  }
  // Without the capability the gate refuses before the handler.
  auto r = ask("POST", "/v1/auth-keys", bearer(acctB_), R"({"expiresInSeconds":3600})");
  EXPECT_EQ(r.status, 403) << r.body;
  // Looks at the account that sent the refused bodies above: none of them may have left a key
  // behind.
  EXPECT_TRUE(st_->ListAuthKeysByAccount(ctx_, acctA_)->empty());
}

// Two mints, each one bcrypt hash of the key's secret.
TEST_F(AuthKeyHandlers, CreateShowsTheKeyOnceAndListHidesIt) {
  const double before = created("false");
  auto r = ask("POST", "/v1/auth-keys", bearer(acctA_), R"({"expiresInSeconds":3600})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = json(r);
  const std::string id = j["keyId"];
  EXPECT_EQ(j["accountId"], acctA_);
  EXPECT_EQ(j["reusable"], false);
  // The request had no tags, so the creation answer says null; the list further down shows the
  // same key with [].
  EXPECT_TRUE(j["tags"].is_null());
  EXPECT_FALSE(j.contains("usedAt"));
  EXPECT_FALSE(j.contains("revokedAt"));
  // The full key text carries its own id, which must agree with keyId. The parsed secret is used
  // again below to search the list.
  auto parsed = crypto::ParseAuthKey(j["key"].get<std::string>());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->KeyID, id);
  auto exp = base::Time::ParseRFC3339(j["expiresAt"].get<std::string>());
  auto made = base::Time::ParseRFC3339(j["createdAt"].get<std::string>());
  ASSERT_TRUE(exp && made);
  // The difference is exact, without tolerance, so expiry and creation time must derive from the
  // same instant.
  EXPECT_EQ(exp->Sub(*made), 3600s);
  EXPECT_EQ(created("false"), before + 1);

  // Also covers the upper expiry limit, which must be accepted.
  r = ask("POST", "/v1/auth-keys", bearer(acctA_),
          R"({"expiresInSeconds":31536000,"reusable":true,"tags":["tag:web","tag:db_1"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json(r)["tags"], nlohmann::json({"tag:web", "tag:db_1"}));

  auto list = ask("GET", "/v1/auth-keys", bearer(acctA_));
  ASSERT_EQ(list.status, 200) << list.body;
  auto keys = json(list);
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    EXPECT_FALSE(k.contains("key"));
    // Searching the whole body finds the secret under whatever field name it might appear.
    EXPECT_EQ(list.body.find(parsed->Secret), std::string::npos);
    if (k["keyId"] == id) {
      EXPECT_EQ(k["tags"], nlohmann::json::array());
    }
  }
  // An account without keys must get an empty array, not null.
  auto other = ask("GET", "/v1/auth-keys", bearer(acctB_));
  EXPECT_EQ(other.body, "[]\n");
}

TEST_F(AuthKeyHandlers, RevokeCascade) {
  storedKey("keyaaaa00001", acctA_);
  storedKey("keyaaaa00002", acctA_);
  storedKey("keybbbb00001", acctB_);
  for (const char* d : {"a1", "a2"}) ASSERT_TRUE(st_->SetDeviceEnrolledByKey(ctx_, d, "keyaaaa00001").has_value());
  ASSERT_TRUE(st_->SetDeviceEnrolledByKey(ctx_, "a3", "keyaaaa00002").has_value());
  ASSERT_TRUE(st_->SetDeviceEnrolledByKey(ctx_, "b1", "keybbbb00001").has_value());

  struct Case {
    std::string name;
    std::string path;
    int status;
    std::vector<std::string> live, revoked;
  };
  // Order matters. The third row revokes the first key but keeps a1 and a2; the fourth revokes
  // that same key again, now cascading, and takes both, while a3 survives because it hangs on the
  // second key. The fifth then takes a3.
  for (const auto& c : std::vector<Case>{
           {"another account's key", "/v1/auth-keys/keybbbb00001", 404, {"b1"}, {}},
           {"an unknown key", "/v1/auth-keys/nope", 404, {}, {}},
           {"cascade=0 revokes only the key", "/v1/auth-keys/keyaaaa00001?cascade=0", 204, {"a1", "a2"}, {}},
           {"again, cascading by default", "/v1/auth-keys/keyaaaa00001", 204, {"a3"}, {"a1", "a2"}},
           {"cascade=false cascades too", "/v1/auth-keys/keyaaaa00002?cascade=false", 204, {}, {"a3"}},
       }) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so a cascade line from an earlier row can't satisfy a later one.
    testing::LogCapture logs;
    auto r = ask("DELETE", c.path, bearer(acctA_));
    if (c.status == 404) {
      expectRefusal(r, 404, "not_found", "no such auth key");
    } else {
      EXPECT_EQ(r.status, 204) << r.body;
      EXPECT_EQ(r.body, "");
    }
    for (const auto& d : c.live) EXPECT_TRUE(live(d)) << d;
    for (const auto& d : c.revoked) EXPECT_FALSE(live(d)) << d;
    if (!c.revoked.empty()) {
      // Both keys of this account share the first 8 characters, keyaaaa0, so the expected lines
      // differ only in the device count: 2, then 1.
      const std::string want = "coord: auth-key keyaaaa0… 撤销联动吸销了 " + std::to_string(c.revoked.size()) +
                               " 台设备(#643 D-3)";
      EXPECT_NE(logs.text().find(want), std::string::npos) << logs.text();
    }
  }
  // The 404 in the first row must also have left the other account's key unrevoked.
  auto b = st_->GetAuthKeyByID(ctx_, "keybbbb00001");
  EXPECT_FALSE(b->Key.RevokedAt.has_value());
  EXPECT_TRUE(st_->GetAuthKeyByID(ctx_, "keyaaaa00001")->Key.RevokedAt.has_value());
}

}  // namespace
}  // namespace coordapi
