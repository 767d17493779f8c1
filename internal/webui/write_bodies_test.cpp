// Console writes and their bodies, through the real route table: a body
// that is no form, one that does not parse and one over the write cap are
// answered before any handler runs, and nothing changes; a valid body
// still does what it did.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/url.h"
#include "internal/webui/frame/console_fixture_test.h"

namespace webui {
namespace {

using testing::Answer;
using testing::HeaderList;

class WriteBodies : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    create(device("adv", "10.168.0.2", "acct_a"));
    seed();
    Deps d = consoleDeps();
    d.OverlayCIDR = "10.168.0.0/16";
    start(std::move(d));
  }
  // The device's configuration the writes below would change, and no message.
  void seed() {
    store::testing::Script(*s_, "UPDATE devices SET advertised_routes = '[\"192.168.1.0/24\"]', "
                                "split_dns_rules = '[{\"domain\":\"corp.test\",\"servers\":[\"10.0.0.53\"]}]', "
                                "note = 'kept', advertise_enabled = 1, key_expiry_disabled = 1 WHERE id = 'adv'; "
                                "DELETE FROM help_messages");
  }
  // The owner's request with this Content-Type (none when empty).
  Answer send(const std::string& method, const std::string& target, const std::string& contentType,
              std::string body) {
    HeaderList h;
    for (auto& kv : session(token("acct_owner"))) {
      if (kv.first != "Content-Type") h.push_back(kv);
    }
    if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
    return testing::serve(routes_, method, target, h, std::move(body));
  }
  std::string state() {
    return column("adv", "advertised_routes") + " | " + column("adv", "split_dns_rules") + " | " +
           column("adv", "note") + " | " + column("adv", "advertise_enabled") + " | " +
           column("adv", "key_expiry_disabled") + " | " +
           store::testing::Sql(*s_, "SELECT count(*) FROM help_messages")[0].Text(0);
  }
};

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// A pattern's path with every wildcard filled ("adv" for a device).
std::string pathOf(std::string_view pattern) {
  std::string out;
  std::string_view p = pattern.substr(pattern.find(' ') + 1);
  while (!p.empty()) {
    auto open = p.find('{');
    if (open == std::string_view::npos) {
      out += p;
      break;
    }
    out += p.substr(0, open);
    auto close = p.find('}', open);
    const std::string_view name = p.substr(open + 1, close - open - 1);
    out += name == "$" ? "" : "adv";
    p = p.substr(close + 1);
  }
  return out;
}

TEST_F(WriteBodies, EveryWriteRefusesABodyThatIsNoFormBeforeItsHandler) {
  const std::string before = state();
  const std::string oversized = "note=" + std::string(kWriteBodyLimit, 'x');
  std::set<std::string> tried;
  for (const routeSpec& spec : srv_->routeSpecs()) {
    const std::string method = spec.pattern.substr(0, spec.pattern.find(' '));
    if (!spec.handler || method == "GET" || method == "HEAD" || method == "OPTIONS") continue;
    // The sign-in form is public and reads what it can (no session, no
    // write); the device terminal's JSON writes decode their own bodies.
    if (spec.req.kind == reqKind::reqPublic || spec.body == writeBody::json) continue;
    tried.insert(spec.pattern);
    const std::string path = pathOf(spec.pattern);
    const bool upload = spec.body == writeBody::upload;
    const std::string badForm = upload ? "上传过大或格式错误\n" : "bad form\n";
    struct Case {
      std::string what, target, contentType, body;
      int status;
      std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"malformed body", path, std::string(kForm), "routes=%zz&note=x", 400, badForm},
             {"malformed query", path + "?on=%zz", std::string(kForm), "note=x", 400, badForm},
             {"json body", path, "application/json", R"({"routes":"","note":""})", 400, badForm},
             {"text body", path, "", "routes=", 400, badForm},
             {"over the cap", path, std::string(kForm), oversized, upload ? 400 : 413,
              upload ? badForm : "http: request body too large\n"},
         }) {
      // A DELETE's URL-encoded body is not part of its form (htmx sends
      // its values there); only its query is.
      if (method == "DELETE" && c.contentType == kForm && c.what != "malformed query") continue;
      Answer a = send(method, c.target, c.contentType, c.body);
      EXPECT_EQ(a.status, c.status) << spec.pattern << ": " << c.what << ": " << a.body.substr(0, 200);
      EXPECT_EQ(a.body, c.text) << spec.pattern << ": " << c.what;
      EXPECT_EQ(a.headers.Get("HX-Trigger"), "") << spec.pattern << ": " << c.what;
    }
  }
  for (const char* p : {"POST /ui/admin/routes/{deviceId}/advertise", "POST /ui/admin/routes/{deviceId}/split-dns-rules",
                        "POST /ui/devices/{deviceId}/note", "POST /ui/devices/{deviceId}/key-expiry",
                        "POST /ui/board/messages", "DELETE /ui/admin/devices/{deviceId}",
                        "PUT /ui/admin/derp-dial-override", "POST /ui/admin/exit-nodes/exempt/import"}) {
    EXPECT_TRUE(tried.contains(p)) << p;
  }
  EXPECT_EQ(state(), before);
}

TEST_F(WriteBodies, AWriteDoesWhatItsValidFormSaysAndNothingOtherwise) {
  struct Case {
    std::string path, valid, after;
  };
  const std::string oversized = "x=" + std::string(kWriteBodyLimit, 'y');
  for (const auto& c : std::vector<Case>{
           {"/ui/admin/routes/adv/advertise", "routes=10.9.0.0%2F16",
            R"(["10.9.0.0/16"] | [{"domain":"corp.test","servers":["10.0.0.53"]}] | kept | 1 | 1 | 0)"},
           {"/ui/admin/routes/adv/split-dns-rules", "rules=",
            R"(["192.168.1.0/24"] | [] | kept | 1 | 1 | 0)"},
           {"/ui/admin/routes/adv/advertise-enable", "on=false",
            R"(["192.168.1.0/24"] | [{"domain":"corp.test","servers":["10.0.0.53"]}] | kept | 0 | 1 | 0)"},
           {"/ui/devices/adv/note", "note=new",
            R"(["192.168.1.0/24"] | [{"domain":"corp.test","servers":["10.0.0.53"]}] | new | 1 | 1 | 0)"},
           {"/ui/devices/adv/key-expiry", "disabled=false",
            R"(["192.168.1.0/24"] | [{"domain":"corp.test","servers":["10.0.0.53"]}] | kept | 1 | 0 | 0)"},
           {"/ui/board/messages", "body=hello",
            R"(["192.168.1.0/24"] | [{"domain":"corp.test","servers":["10.0.0.53"]}] | kept | 1 | 1 | 1)"},
       }) {
    const std::string before = state();
    for (const std::string& bad : {std::string("routes=%zz"), oversized}) {
      Answer a = send("POST", c.path, std::string(kForm), bad);
      EXPECT_TRUE(a.status == 400 || a.status == 413) << c.path << ": " << a.status << " " << a.body.substr(0, 100);
      EXPECT_EQ(state(), before) << c.path;
    }
    EXPECT_EQ(send("POST", c.path, "application/json", R"({"routes":""})").status, 400) << c.path;
    EXPECT_EQ(state(), before) << c.path;
    Answer ok = send("POST", c.path, std::string(kForm), c.valid);
    EXPECT_LT(ok.status, 300) << c.path << ": " << ok.body.substr(0, 200);
    EXPECT_EQ(state(), c.after) << c.path;
    seed();
  }
}

TEST_F(WriteBodies, AnEmptyBodyOrAJSONRouteIsLeftToItsHandler) {
  // A bodiless POST (the bulk runner's fetch) is an empty form.
  Answer kick = send("POST", "/ui/admin/devices/adv/suspend", "", "");
  EXPECT_NE(kick.body, "bad form\n");
  EXPECT_NE(kick.status, 400);
  // The device terminal's JSON writes decode their own bodies.
  for (const std::string path : {"/ui/admin/devterm/open"}) {
    Answer a = send("POST", path, "application/json", R"({"d":"adv","slot":1,"relay":"r"})");
    EXPECT_NE(a.body, "bad form\n") << path;
  }
}

}  // namespace
}  // namespace webui
