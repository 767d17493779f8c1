// The download page: its data, the request's address and hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/crypto/sha256.h"
#include "internal/httpd/httpd.h"
#include "internal/release/release.h"
#include "internal/webui/html/html.h"
#include "internal/webui/html/testing.h"

namespace release {
namespace {
namespace fs = std::filesystem;
using html::testing::Token;

// A second copy of the page's text, since the one in page.cpp sits in an unnamed namespace and
// cannot be reached from here. A change of wording has to be made in both places.
constexpr std::string_view kKeyNote =
    "把 <你的auth-key> 换成管理员给你的 key 再执行;不替换直接跑,装完会交互式询问(可留空跳过,之后手动入网)。";

// Builds the file map without touching the disk. Each value follows from the name: the digest is
// that of the name itself and the size is 100 plus its length, so "agent-linux-amd64" with 17
// characters gets 117.
std::map<std::string, fileEntry, std::less<>> entries(std::initializer_list<std::string> names) {
  std::map<std::string, fileEntry, std::less<>> out;
  for (const auto& n : names) out.emplace(n, fileEntry{"/r/" + n, crypto::SHA256Hex(n), 100 + std::int64_t(n.size())});
  return out;
}

// The pointer leads into p.Cards and dangles once p is reassigned. It is null when the platform
// has no card, so tests assert on it before reading several fields.
const downloadCard* cardFor(const pageData& p, std::string_view os) {
  for (const auto& c : p.Cards) {
    if (c.OS == os) return &c;
  }
  return nullptr;
}

// Keeps the page order, so comparing the list checks both which cards exist and how they are
// sorted.
std::vector<std::string> osList(const pageData& p) {
  std::vector<std::string> out;
  for (const auto& c : p.Cards) out.push_back(c.OS);
  return out;
}

TEST(DownloadPage, CardsFollowTheVerifiedFiles) {
  Manifest m{.Version = "v1.2.0", .ReleasedAt = "2026-12-01"};
  // Of the three MSIs, two fit the Windows pattern and the arm64 one does not. That covers the
  // choice between candidates as well as the rejection.
  auto files = entries({"velta-macos-install.tar.gz", "velta-linux-install.tar.gz", "velta-synology-install.tar.gz",
                        "velta-arm64-1.0.msi", "velta-2.0-amd64.msi", "velta-1.0-amd64.msi", "agent-linux-amd64"});
  files["agent-linux-amd64"].sha256 = "abc";  // shorter than 12: shown whole
  auto p = buildPageData(m, files, "http://h.example:8080", "", "");
  EXPECT_TRUE(p.Configured);
  EXPECT_EQ(p.Version, "v1.2.0");
  EXPECT_EQ(p.ReleasedAt, "2026-12-01");
  // The order is that of the code, not of the map, where the Linux archive would sort ahead of the
  // macOS one.
  EXPECT_EQ(osList(p), (std::vector<std::string>{"macOS", "Linux", "群晖 NAS(Synology DSM)", "Windows"}));
  const auto* linux = cardFor(p, "Linux");
  ASSERT_TRUE(linux);
  // With no base configured, the request's address appears twice: as the download source and as
  // the coordinator argument.
  EXPECT_EQ(linux->OneLiner,
            "curl -fsSL http://h.example:8080/v1/release/file/velta-linux-install.tar.gz | tar -xz && cd "
            "velta-linux-install && sudo ./deploy/agent/install-linux.sh http://h.example:8080 "
            "--auth-key=\"<你的auth-key>\"");
  // With a NAS installer in the map, the note has three parts, the middle one pointing to the NAS
  // card.
  EXPECT_EQ(linux->Note, std::string("群晖(Synology)等没有 systemd 的 NAS 请勿使用此命令:脚本会写 systemd unit。"
                                     "请改用下方的「群晖 NAS」卡片。") +
                             std::string(kKeyNote));
  EXPECT_EQ(linux->Href, "/v1/release/file/velta-linux-install.tar.gz");
  EXPECT_EQ(linux->Sha256, crypto::SHA256Hex("velta-linux-install.tar.gz").substr(0, 12));
  EXPECT_EQ(cardFor(p, "macOS")->OneLiner,
            "curl -fsSL http://h.example:8080/v1/release/file/velta-macos-install.tar.gz | tar -xz && cd "
            "velta-macos-install && sudo ./velta-install-mac.sh --auth-key=\"<你的auth-key>\"");
  // The Synology installer is given the coordinator address but no key placeholder.
  EXPECT_EQ(cardFor(p, "群晖 NAS(Synology DSM)")->OneLiner,
            "curl -fsSL http://h.example:8080/v1/release/file/velta-synology-install.tar.gz | tar -xz && cd "
            "velta-synology-install && sudo sh ./install-synology.sh http://h.example:8080");
  const auto* win = cardFor(p, "Windows");
  ASSERT_TRUE(win);
  // "velta-1.0" sorts before "velta-2.0", so the smaller name gets the card although the map was
  // filled in the other order.
  EXPECT_EQ(win->Filename, "velta-1.0-amd64.msi");
  EXPECT_EQ(win->Href, "/v1/release/file/velta-1.0-amd64.msi");
  EXPECT_EQ(win->OneLiner, "msiexec /i velta-1.0-amd64.msi AUTHKEY=\"<你的auth-key>\" /qb");
  // Only the two ends of the long script are compared, enough to show that the raw string arrives
  // with single backslashes and uncut.
  EXPECT_TRUE(win->UninstallOneLiner.starts_with("$app = Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\"));
  EXPECT_TRUE(win->UninstallOneLiner.ends_with("-ArgumentList @('/x', $app.PSChildName, '/qb') -Verb RunAs -Wait"));
  ASSERT_EQ(p.Others.size(), 3u);  // byte order; the cards' files are left out
  EXPECT_EQ(p.Others[0].Name, "agent-linux-amd64");
  EXPECT_EQ(p.Others[0].Sha256, "abc");
  EXPECT_EQ(p.Others[0].Href, "/v1/release/file/agent-linux-amd64?via=web");
  EXPECT_EQ(p.Others[0].Size, 117);
  // The MSI that lost the Windows card is still offered, in the table.
  EXPECT_EQ(p.Others[1].Name, "velta-2.0-amd64.msi");
  EXPECT_EQ(p.Others[2].Name, "velta-arm64-1.0.msi");
  // Both addresses fell back to the http request address.
  EXPECT_TRUE(p.PlainHTTP);
}

TEST(DownloadPage, AddressesAndMissingCards) {
  Manifest m{.Version = "v1.2.0"};
  // No NAS installer: the Linux note drops the sentence pointing at it.
  auto p = buildPageData(m, entries({"velta-linux-install.tar.gz", "sub/x", "velta-x-amd64.msi.txt"}),
                         "https://h.example:8080", "", "");
  // "velta-x-amd64.msi.txt" has the right start but the wrong ending, so there is no Windows card
  // and the file appears among the others below.
  EXPECT_EQ(osList(p), (std::vector<std::string>{"Linux"}));
  EXPECT_EQ(p.Cards[0].Note,
            std::string("群晖(Synology)等没有 systemd 的 NAS 请勿使用此命令:脚本会写 systemd unit。") + std::string(kKeyNote));
  EXPECT_NE(p.Cards[0].OneLiner.find("curl -fsSL https://h.example:8080/v1/"), std::string::npos);
  EXPECT_FALSE(p.PlainHTTP);
  // A name the file route refuses is not offered.
  ASSERT_EQ(p.Others.size(), 1u);
  EXPECT_EQ(p.Others[0].Name, "velta-x-amd64.msi.txt");

  // Configured addresses win over the request's, each for its own part.
  p = buildPageData(m, entries({"velta-linux-install.tar.gz"}), "http://h:1", "https://coord.example:8443",
                    "https://dl.example");
  EXPECT_EQ(p.Cards[0].OneLiner,
            "curl -fsSL https://dl.example/v1/release/file/velta-linux-install.tar.gz | tar -xz && cd "
            "velta-linux-install && sudo ./deploy/agent/install-linux.sh https://coord.example:8443 "
            "--auth-key=\"<你的auth-key>\"");
  // The request came over http, but neither address uses it, so there is nothing to warn about.
  EXPECT_FALSE(p.PlainHTTP);
  // Here the download would go over https, and the plain coordinator address alone sets the flag.
  EXPECT_TRUE(buildPageData(m, {}, "https://h", "http://coord:80", "").PlainHTTP);

  // A version without verified files: no card and no table.
  p = buildPageData(m, {}, "http://h", "", "");
  // Configured depends on the version and not on the files; the empty Manifest below shows the
  // opposite case.
  EXPECT_TRUE(p.Configured);
  EXPECT_TRUE(p.Cards.empty());
  EXPECT_TRUE(p.Others.empty());
  EXPECT_FALSE(buildPageData(Manifest{}, {}, "http://h", "", "").Configured);
}

TEST(DownloadPage, BaseURLTakesOnlyAPlainHostAndAKnownScheme) {
  struct Case {
    std::string host, proto;  // proto "-": no header
    std::optional<std::string> want;
  };
  // An empty want means the host is refused. The port cases fail at different checks: "8080x" has
  // an allowed length but a character that is no digit, "65536" is all digits but too large, and
  // "1:2" is what remains after the first colon.
  const Case cases[] = {
      {"127.0.0.1:8080", "-", "http://127.0.0.1:8080"},
      {"127.0.0.1:8080", "https", "https://127.0.0.1:8080"},
      {"coord.example", "http", "http://coord.example"},
      {"Coord-1.example:65535", "-", "http://Coord-1.example:65535"},
      {"[::1]:8080", "https", "https://[::1]:8080"},
      {"[fd00::1]", "-", "http://[fd00::1]"},
      // A scheme other than exactly http or https counts as none.
      {"h", "HTTPS", "http://h"},
      {"h", "https://evil.example/", "http://h"},
      {"h", "javascript", "http://h"},
      {"h", "https, http", "http://h"},
      // Hosts that would change what a command does, or where it goes.
      {"a;b", "-", std::nullopt},
      {"", "-", std::nullopt},
      {"h:", "-", std::nullopt},
      {"h:8080x", "-", std::nullopt},
      {"h:65536", "-", std::nullopt},
      {"h:1:2", "-", std::nullopt},
      {"evil.example/x", "-", std::nullopt},
      {"evil.example@h", "-", std::nullopt},
      {"h$(reboot)", "-", std::nullopt},
      {"h\"><script>alert(1)</script>", "-", std::nullopt},
      {"h`id`", "-", std::nullopt},
      {"h h", "-", std::nullopt},
      {"[::1", "-", std::nullopt},
      {"[::1]x", "-", std::nullopt},
      {"[::1]:", "-", std::nullopt},
      {"[not-v6]:80", "-", std::nullopt},
      {"[fe80::1%25eth0]", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    httpd::Headers h;
    h.Set("Host", c.host);
    // Leaving the header out is a case of its own, different from sending a value that is not
    // recognised.
    if (c.proto != "-") h.Set("X-Forwarded-Proto", c.proto);
    auto r = httpd::Request::Make("GET", "/download", h);
    // Make can fail, and the next line dereferences its result, so the test has to stop here.
    ASSERT_TRUE(r);
    EXPECT_EQ(baseURL(*r), c.want) << c.host << " / " << c.proto;
  }
}

// The service over a real release directory.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // directories.
    root_ = fs::temp_directory_path() / fs::path("release_page_" + std::to_string(::getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Escapes just the quote and the backslash, which is enough for the names used here. A control
  // character would need more to stay valid JSON.
  static std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // Writes each file with a matching digest and size in the manifest, then loads the directory
  // into a new service. That replaces svc_, so addresses set on the earlier one are gone and the
  // setters must be called again. Files of an earlier call stay on disk but are no longer listed.
  void release(const std::string& version, const std::string& releasedAt, const std::vector<std::string>& names) {
    std::string m = "{\"version\":" + quote(version) + ",\"released_at\":" + quote(releasedAt) + ",\"files\":{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string data = "data of " + names[i];
      // The stream is a temporary, closed at the end of the statement, so the data is on disk
      // before New looks at the directory. The manifest below depends on the same thing.
      std::ofstream(root_ / names[i], std::ios::binary) << data;
      m += (i ? "," : "") + quote(names[i]) + ":{\"sha256\":\"" + crypto::SHA256Hex(data) +
           "\",\"size\":" + std::to_string(data.size()) + "}";
    }
    std::ofstream(root_ / "manifest.json") << m + "}}";
    svc_ = New(root_.string(), [this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Calls the handler directly, without a router or a socket, so the Host reaches it exactly as
  // the test gave it. An empty proto sends no header at all.
  httpd::Response serve(const std::string& host, const std::string& proto = "") {
    httpd::Headers h;
    h.Set("Host", host);
    if (!proto.empty()) h.Set("X-Forwarded-Proto", proto);
    auto r = httpd::Request::Make("GET", "/download", h);
    httpd::Response w;
    svc_->ServeIndex(*r, w);
    return w;
  }

  fs::path root_;
  std::vector<std::string> lines_;
  // Declared after lines_ so that it is released first: its log callback appends to lines_.
  std::shared_ptr<Service> svc_;
};

// The texts shown in <pre> command boxes, in page order.
std::vector<std::string> commandTexts(const std::vector<Token>& toks) {
  // Takes the token right after each pre tag. A command is a single text token only as long as it
  // is escaped; markup inside it would cut the text short and fail the comparison. The loop stops
  // one token early so that i + 1 stays in range.
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].kind == Token::StartTag && toks[i].name == "pre") out.push_back(toks[i + 1].text);
  }
  return out;
}

// Collects the attribute from every tag, so a link smuggled in through a file name would show up
// in the list as well.
std::vector<std::string> hrefs(const std::vector<Token>& toks) {
  std::vector<std::string> out;
  for (const auto& t : toks) {
    if (const auto* h = t.Attr("href")) out.push_back(*h);
  }
  return out;
}

TEST_F(Page, ServesThePageAndItsEmptyState) {
  // An empty version and no files still give status 200, with the message in place of the cards.
  release("", "", {});
  auto empty = serve("127.0.0.1:8080");
  EXPECT_EQ(empty.Status(), 200);
  EXPECT_EQ(empty.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(empty.Body().find("暂无可用发布。请稍后再试,或联系管理员。"), std::string::npos);
  // Searches for "<pre" because the style sheet mentions pre on every page.
  EXPECT_EQ(empty.Body().find("<pre"), std::string::npos);

  release("v1.0.0", "2026-12-01", {"velta-linux-install.tar.gz", "agent-linux-amd64"});
  // Set after release(), which has just made a new service. Only the download address now comes
  // from the request.
  svc_->SetAgentCoordURL("https://coord.example:8443");
  auto w = serve("127.0.0.1:8080");
  ASSERT_EQ(w.Status(), 200);
  auto toks = html::testing::Tokenize(w.Body());
  auto cmds = commandTexts(toks);
  ASSERT_EQ(cmds.size(), 2u);  // install and uninstall
  EXPECT_EQ(cmds[0],
            "curl -fsSL http://127.0.0.1:8080/v1/release/file/velta-linux-install.tar.gz | tar -xz && cd "
            "velta-linux-install && sudo ./deploy/agent/install-linux.sh https://coord.example:8443 "
            "--auth-key=\"<你的auth-key>\"");
  EXPECT_EQ(cmds[1], "sudo /usr/local/share/velta/uninstall-linux.sh");
  // The card's link is plain, while the table's link carries the via=web query.
  EXPECT_EQ(hrefs(toks), (std::vector<std::string>{"/v1/release/file/velta-linux-install.tar.gz",
                                                   "/v1/release/file/agent-linux-amd64?via=web"}));
  EXPECT_NE(w.Body().find("最新版本 <b>v1.0.0</b> · 发布于 2026-12-01"), std::string::npos);
  EXPECT_NE(w.Body().find("明文 HTTP"), std::string::npos);  // the fetch goes over plain HTTP
  EXPECT_NE(w.Body().find("aria-label=\"复制卸载命令\""), std::string::npos);
  // With the forwarded scheme https, the download address becomes https too; the coordinator
  // already is, so the warning disappears.
  EXPECT_EQ(serve("127.0.0.1:8080", "https").Body().find("明文 HTTP"), std::string::npos);

  // The download address is still missing, so the Host is needed and a bad one is refused, without
  // being repeated in the answer.
  auto bad = serve("a;b");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body().find("a;b"), std::string::npos);
}

TEST_F(Page, TheHostIsCheckedOnlyWhereACommandUsesIt) {
  release("v1.0.0", "2026-12-01", {"velta-linux-install.tar.gz"});
  // With one base configured the request's address fills the other.
  svc_->SetAgentCoordURL("https://coord.example:8443");
  // Shows that a single configured address does not switch the check off.
  EXPECT_EQ(serve("a;b").Status(), 400);
  // With both, the Host is never used: any Host gets the page.
  svc_->SetDownloadFetchBase("https://dl.example");
  // All three would be refused by baseURL, so a 200 proves that it was not consulted.
  for (const std::string host : {"a;b", "", "h$(reboot)"}) {
    auto w = serve(host);
    ASSERT_EQ(w.Status(), 200) << host;
    auto cmds = commandTexts(html::testing::Tokenize(w.Body()));
    ASSERT_FALSE(cmds.empty()) << host;
    EXPECT_EQ(cmds[0],
              "curl -fsSL https://dl.example/v1/release/file/velta-linux-install.tar.gz | tar -xz && cd "
              "velta-linux-install && sudo ./deploy/agent/install-linux.sh https://coord.example:8443 "
              "--auth-key=\"<你的auth-key>\"")
        << host;
    // Searching for an empty string succeeds at position 0, so the empty Host has to be left out
    // of this check.
    if (!host.empty()) {
      EXPECT_EQ(w.Body().find(host), std::string::npos) << host;
    }
  }
}

TEST_F(Page, HostileNamesAndHeadersMakeNoMarkup) {
  // Both lists lead to the same page structure: a Linux card, a Windows card and four table rows.
  // Only then can the two shapes be compared.
  const std::vector<std::string> plain = {"velta-linux-install.tar.gz", "velta-1-amd64.msi", "file-a", "file-b",
                                          "file-c", "file-d"};
  // The second name keeps the velta- start and the -amd64.msi end so that it lands in the Windows
  // card and its command. None of the names has a slash, which could not be a file in this flat
  // directory; that is why the script name has no closing tag.
  const std::vector<std::string> hostile = {"velta-linux-install.tar.gz",
                                            "velta-\"><img src=x onerror=alert(1)>-amd64.msi",
                                            "'\" onmouseover='alert(1)",
                                            "<script>alert(1)<script>",
                                            "javascript:alert(1)",
                                            "a&amp;b?x=1#frag"};
  release("v1.0.0", "2026-12-01", plain);
  // The page with plain names is the reference. Since the texts differ between the two releases,
  // equal shapes mean that no value added or changed a tag.
  const std::string want = html::testing::Shape(html::testing::Tokenize(serve("127.0.0.1:8080").Body()));
  release("v1<script>alert(1)</script>", "\"><img src=x onerror=alert(2)>", hostile);
  // The odd schemes count as http, just like the missing header of the reference, so the
  // plain-HTTP warning is present in each run.
  for (const auto& proto : {"", "https\"><script>alert(3)</script>", "javascript:alert(4)//"}) {
    auto w = serve("127.0.0.1:8080", proto);
    ASSERT_EQ(w.Status(), 200);
    auto toks = html::testing::Tokenize(w.Body());
    EXPECT_EQ(html::testing::Shape(toks), want) << proto;
    // Every value reads back as it was, in its place.
    const std::string& win = hostile[1];
    auto links = hrefs(toks);
    // Two cards and four table rows. Index 1 is the Windows card, as the Linux card comes first.
    ASSERT_EQ(links.size(), 6u);
    std::string escaped;
    html::PathEscapeTo(escaped, win);
    EXPECT_EQ(links[1], "/v1/release/file/" + escaped);
    // Characters that could end the attribute or open a tag must already be gone from the path
    // itself, before any HTML escaping.
    EXPECT_EQ(links[1].find_first_of("\"<> '"), std::string::npos);
    // Covers the name "javascript:alert(1)", which would be a scheme if it stood at the start of a
    // link.
    for (const auto& l : links) EXPECT_TRUE(l.starts_with("/v1/release/file/")) << l;
    auto cmds = commandTexts(toks);
    // Each card gives an install and an uninstall command, so index 2 is the Windows install
    // command. There the name reads back unchanged, because it is escaped as text and not as a
    // path.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_TRUE(cmds[0].starts_with("curl -fsSL http://127.0.0.1:8080/")) << cmds[0];
    EXPECT_EQ(cmds[2], "msiexec /i " + win + " AUTHKEY=\"<你的auth-key>\" /qb");
    int scripts = 0;
    for (const auto& t : toks) scripts += t.kind == Token::StartTag && t.name == "script";
    // The one script is the page's own copy script.
    EXPECT_EQ(scripts, 1);
  }
}

}  // namespace
}  // namespace release
