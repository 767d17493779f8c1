/*
 * Feeds values through the HTML builder's sinks and checks that they stay where they were put,
 * then covers misplaced sinks, secret marking and rendering by name. The escaping tests share one
 * path: fixture writes a value through the sinks, render takes the markup, and check_value
 * tokenizes it, compares its Shape with that of the plain value "x" and decodes the value back
 * from each spot. check_value picks tokens by index, so a change to fixture's markup must be
 * matched there. The registry tests register small fragment functions and follow one rendering to
 * success or to a particular error.
 */
#include "internal/webui/html/html.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/webui/html/registry.h"
#include "internal/webui/html/testing.h"

namespace html {
namespace {

using testing::Shape;
using testing::Token;
using testing::Tokenize;

// What a browser decodes back from our output of s: invalid UTF-8 bytes
// (and, in HTML, NUL) become U+FFFD; JSON keeps NUL as "\u0000".
std::string sanitized(std::string_view s, bool nul_too) {
  // A NUL is left to Escape here and comes back as U+FFFD. The loop below escapes only the
  // stretches between NULs and puts each NUL back, so "a\0b" keeps its three bytes. Cutting at a
  // NUL cannot split a character, since no multi-byte UTF-8 sequence contains a zero byte.
  if (nul_too) return testing::Unescape(Escape(s));
  std::string out;
  for (std::size_t from = 0;;) {
    auto nul = s.find('\0', from);
    out += testing::Unescape(Escape(s.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from)));
    if (nul == std::string_view::npos) return out;
    out.push_back('\0');
    from = nul + 1;
  }
}

// One of each sink, all fed the same value.
void fixture(Builder& b, const std::string& v) {
  b("<div class=\"row\"");
  b.attr("title", v);
  b.attr("data-name", v);
  b.url("href", Url("/ui/devices/").seg(v).path("/edit").q("next", v));
  // Independent of v, so it adds the same attribute to each page and leaves the shapes comparable.
  b.url("hx-post", Url::trusted("/ui/devices/control?x=1"));
  // The value is escaped twice, for JSON and then for the attribute, so a reader must decode the
  // attribute before parsing the JSON.
  b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key("v").String(v); }); });
  b("><span>");
  b.text(v);
  b("</span><textarea name=\"t\">");
  b.text(v);
  b("</textarea><input");
  b.attr("value", v);
  b(">");
  b.script_json("data", [&](base::json::Writer& j) { j.Object([&] { j.Key("v").String(v); }); });
  b("</div>");
}

std::string render(const std::string& v) {
  Builder b;
  fixture(b, v);
  // str() is a view into the temporary Raw, which dies with this statement, so the bytes are
  // copied out.
  return std::string(std::move(b).Take().str());
}

// Undoes both path and query escaping. Reading "+" as a space does no harm to a path segment,
// because a real plus arrives there as %2B.
std::string path_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present: for "%41" at i = 0, 2 < 3 holds, while a cut-off "%4" is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Every sink, for every hostile value: the same tags and attributes as a
// plain value, and each value decodes back to what was put in.
void check_value(const std::string& v) {
  // The round trip replaces invalid UTF-8 and NUL, so the failure message can be printed even when
  // v cannot.
  SCOPED_TRACE(testing::Unescape(Escape(v)));
  static const std::string plain_shape = Shape(Tokenize(render("x")));
  std::string page = render(v);
  auto toks = Tokenize(page);
  // Must be an ASSERT: the indexes and dereferenced attributes below exist only if the page has
  // the same tokens as the plain one. On a mismatch it leaves this function, not the calling test.
  ASSERT_EQ(Shape(toks), plain_shape) << page;
  const std::string want = sanitized(v, true);
  const std::string want_json = sanitized(v, false);
  const Token& div = toks[0];
  EXPECT_EQ(*div.Attr("title"), want);
  EXPECT_EQ(*div.Attr("data-name"), want);
  // The URL: the literal prefix, then the value inside its segment and query value.
  const std::string& href = *div.Attr("href");
  ASSERT_TRUE(href.starts_with("/ui/devices/")) << href;
  // The first match is the literal piece even if v contains the same text, since a "/" inside v
  // has become %2F.
  auto edit = href.find("/edit?next=");
  ASSERT_NE(edit, std::string::npos) << href;
  // The offsets are literal lengths: "/ui/devices/" has 12 bytes and "/edit?next=" has 11. The
  // result is compared with v itself, not with want, because percent-escaping carries a byte such
  // as \xFF through unchanged as %FF.
  EXPECT_EQ(path_unescape(href.substr(12, edit - 12)), v);
  EXPECT_EQ(path_unescape(href.substr(edit + 11)), v);
  EXPECT_EQ(href.find_first_of("\"'<> \\\n"), std::string::npos) << href;
  // With exceptions turned off, bad JSON yields a discarded value, which the next line reports
  // together with the text.
  auto vals = nlohmann::json::parse(*div.Attr("hx-vals"), nullptr, false);
  ASSERT_FALSE(vals.is_discarded()) << *div.Attr("hx-vals");
  EXPECT_EQ(vals["v"].get<std::string>(), want_json);
  // Start tags, texts and end tags each take an index: 0 div, 1 span, 2 its text, 3 the end of
  // span, 4 textarea, 5 its text, 6 its end, 7 input, 8 script, 9 the JSON.
  EXPECT_EQ(toks[2].text, want);  // span text
  EXPECT_EQ(toks[5].text, want);  // textarea text
  EXPECT_EQ(*toks[7].Attr("value"), want);
  auto data = nlohmann::json::parse(toks[9].text, nullptr, false);
  ASSERT_FALSE(data.is_discarded()) << toks[9].text;
  EXPECT_EQ(data["v"].get<std::string>(), want_json);
}

TEST(Builder, HostileValuesStayInsideTheirSink) {
  // Values that are exactly "", "." or ".." cannot be listed, since seg() throws on them.
  // "../../admin" can: its slashes are escaped, leaving one segment that is not a dot segment. The
  // NUL case passes its length, 8, because a plain C string would end at "nul".
  const std::vector<std::string> hostile = {
      "\"><script>alert(1)</script>",
      "' onmouseover='alert(2)",
      "javascript:alert(3)",
      "\"}, \"x\": \"y",
      "</script><script>alert(4)</script>",
      "中文\"&<b>",
      "\xE2\x80\xA8 line\xE2\x80\xA9sep",
      "back\\slash\\",
      "</textarea><b>x</b>",
      "<!-- x -->",
      "&amp;&#34;&lt;",
      "../../admin",
      "a/b?c=d#e",
      "bad \xFF\xFE utf8 \xC3",
      "\xED\xA0\x80 surrogate",
      std::string("nul\0byte", 8),
      "{{.}} ${x} `tick`",
  };
  for (const auto& v : hostile) check_value(v);
}

TEST(Builder, RandomBytesStayInsideTheirSink) {
  const std::vector<std::string> pieces = {"\"", "'", "<", ">", "&", "</script>", "<script>", "javascript:", "\\",
                                           "\xE2\x80\xA8", "\xFF", "\xC3", "\x80", "中", " ", "=", "/", "?", "#",
                                           "%", "+", "}", "{", "<!--", "-->", "`", "\n", "x"};
  // The fixed seed makes each run produce the same values, so a failure can be repeated.
  std::mt19937 rng(43);
  for (int round = 0; round < 2000; ++round) {
    std::string v;
    // Between 1 and 8 pieces, each adding at least one byte, so v is never the empty segment that
    // seg() refuses.
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) v.push_back(static_cast<char>(rng() % 256));
      else v += pieces[rng() % pieces.size()];
    }
    if (v == "." || v == "..") continue;  // refused segments, tested below
    check_value(v);
    // A failed ASSERT returns only from check_value, so the loop has to stop itself after the
    // first bad value.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Builder, EscapesAsGoDoes) {
  struct Case {
    std::string in, out;
  };
  // Invalid UTF-8 is replaced byte by byte: the cut-off \xE4\xB8 gives two U+FFFD and the
  // surrogate \xED\xA0\x80 gives three. The expected string for NUL is split before "b" because a
  // hex escape would otherwise take that letter as another digit.
  for (const auto& c : std::vector<Case>{{"a&b", "a&amp;b"},
                                         {"<>\"'", "&lt;&gt;&#34;&#39;"},
                                         {"中文", "中文"},
                                         {"\xFF", "\xEF\xBF\xBD"},
                                         {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
                                         {"\xE2\x80\xA8", "\xE2\x80\xA8"},
                                         {"设备 中<b>文'", "设备 中&lt;b&gt;文&#39;"},
                                         {"中\xE4\xB8x\xF0\x9F\x98\x80", "中\xEF\xBF\xBD\xEF\xBF\xBDx\xF0\x9F\x98\x80"},
                                         {"\xE4\xB8\xAD\xED\xA0\x80", "中\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    EXPECT_EQ(Escape(c.in), c.out) << c.in;
  }
  std::string p;
  PathEscapeTo(p, "a b/c?d=e&f+g:h@中");
  EXPECT_EQ(p, "a%20b%2Fc%3Fd%3De%26f%2Bg%3Ah%40%E4%B8%AD");
  // In a query value a space becomes "+", whereas PathEscapeTo above writes it as %20.
  EXPECT_EQ(Url("/x").q("k", "a b&c=d").str(), "/x?k=a+b%26c%3Dd");
}

TEST(Builder, LiteralsFollowTheTokenizer) {
  Builder b;
  b("<!DOCTYPE html><html><head><title>");
  b.text("a<b");
  // Script and style content is raw text: neither "a < b" nor the quoted "</div>" may open or
  // close a tag, so the Shape shows a single T for each.
  b("</title><script>if (a < b && c) { x = '</div>'; }</script><style>p > a { color: red }</style>");
  b("<!-- a comment with <b> and \" --><p>");
  b.text("after");
  // Ends after a bare attribute name with the tag still open, which is a legal stopping point;
  // attr() then adds its own leading space.
  b("<br/><input type=\"checkbox\" checked");
  b.attr("name", "n");
  b("></p>");
  auto r = std::move(b).Take();
  auto toks = Tokenize(r.str());
  EXPECT_EQ(Shape(toks), "<!><html><head><title>T</title><script>T</script><style>T</style><!----><p>T<br><input type checked name></p>");
}

TEST(Builder, SinksInTheWrongPlaceThrow) {
  struct Case {
    std::string what;
    std::function<void(Builder&)> f;
  };
  // The literals in these cases compile because each one is valid from some state; only the state
  // the builder has reached at run time makes the next call wrong. The fragment case takes a
  // well-formed Raw first, so that its place alone causes the throw.
  const std::vector<Case> cases = {
      {"text inside a tag", [](Builder& b) { b("<div").text("x"); }},
      {"attribute between tags", [](Builder& b) { b("<div>").attr("title", "x"); }},
      {"URL between tags", [](Builder& b) { b("<p>").url("href", Url("/x")); }},
      {"text in a script", [](Builder& b) { b("<script>").text("x"); }},
      {"text in a style", [](Builder& b) { b("<style>").text("x"); }},
      {"attribute in a script", [](Builder& b) { b("<script>var a=1;").attr("title", "x"); }},
      {"JSON script inside a tag", [](Builder& b) { b("<div").script_json("d", 1); }},
      {"a tag name finished by a second literal", [](Builder& b) { b("<scr")("ipt>"); }},
      {"an attribute name extended", [](Builder& b) { b("<a tit")("le=\"x\">"); }},
      {"a fragment inside a tag", [](Builder& b) {
         Builder inner;
         inner("<b>x</b>");
         auto raw = std::move(inner).Take();
         b("<div")(raw);
       }},
      {"taking a fragment left inside a tag", [](Builder& b) { (void)std::move(b("<div")).Take(); }},
      {"taking a fragment left inside a script", [](Builder& b) { (void)std::move(b("<script>")).Take(); }},
      {"an empty path segment", [](Builder&) { (void)Url("/").seg("").seg("evil.example"); }},
      {"a dot segment", [](Builder&) { (void)Url("/ui/x/").seg(".."); }},
      {"a trusted javascript: URL", [](Builder&) { (void)Url::trusted("javascript:alert(1)"); }},
      {"a trusted protocol-relative URL", [](Builder&) { (void)Url::trusted("//evil.example/"); }},
      {"a trusted URL with a line feed", [](Builder&) { (void)Url::trusted("/a\nb"); }},
      {"hx-vals that is not an object", [](Builder& b) { b("<div").json_attr("hx-vals", std::string("js:alert(1)")); }},
      {"JSON that cannot be written", [](Builder& b) { b("<div").json_attr("hx-vals", [](base::json::Writer& j) { j.Float(0.0 / 0.0); }); }},
  };
  for (const auto& c : cases) {
    Builder b;
    EXPECT_THROW(c.f(b), Error) << c.what;
  }
  // Text is fine inside <textarea>, and a JSON script between tags.
  Builder ok;
  ok("<textarea>").text("</textarea><b>")("</textarea>").script_json("d", std::vector<std::string>{"</script>"});
  EXPECT_EQ(std::move(ok).Take().str(),
            "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea><script type=\"application/json\" id=\"d\">"
            "[\"\\u003c/script\\u003e\"]</script>");
}

TEST(Builder, SecretsMarkTheFragmentThatShowsThem) {
  const Secret token("0123abcd");
  Builder inner;
  inner("<input type=\"hidden\" name=\"csrf\"").attr("value", token)(">");
  auto meta = std::move(inner).Take();
  EXPECT_TRUE(meta.HasSecret());
  EXPECT_EQ(meta.str(), "<input type=\"hidden\" name=\"csrf\" value=\"0123abcd\">");

  Builder page;
  // The page never handles the Secret itself; the mark reaches it through the Raw.
  page("<head>")(meta)("</head>");
  EXPECT_TRUE(std::move(page).Take().HasSecret());

  Builder plain;
  plain("<p>").text("no secret here")("</p>");
  EXPECT_FALSE(std::move(plain).Take().HasSecret());

  Builder by_json;
  by_json("<body").json_attr("hx-headers", [&](base::json::Writer& j) {
    // The JSON writer does not know which builder it serves, so the caller names the one to mark.
    j.Object([&] { j.Key("X-CSRF-Token").String(token.RevealInto(by_json)); });
  })(">");
  EXPECT_TRUE(by_json.HasSecret());
}

struct Row {
  std::string name;
};
void devices_row(Builder& b, const Row& r) { b("<tr><td>").text(r.name)("</td></tr>"); }
// Leaves the td tag open, so text() throws while the fragment is running.
void broken(Builder& b, const Row& r) { b("<tr><td").text(r.name); }

TEST(Registry, RendersByNameIntoAFreshBuffer) {
  Registry reg;
  reg.Add("devices_row", &devices_row);
  reg.Add("broken", &broken);
  EXPECT_TRUE(reg.Has("devices_row"));
  EXPECT_FALSE(reg.Has("devices_rows"));

  auto ok = reg.Render("devices_row", Row{"<b>"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->str(), "<tr><td>&lt;b&gt;</td></tr>");

  auto unknown = reg.Render("nope", Row{});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownFragment));

  // The message must carry both the quoted fragment name and the text of the exception it threw.
  auto failed = reg.Render("broken", Row{"x"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("\"broken\""), std::string::npos) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("text cannot stand inside a start tag"), std::string::npos) << failed.error().Text();

  auto wrong = reg.Render("devices_row", std::string("not a row"));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(base::Is(wrong.error(), ErrUnknownFragment));
}

// Throws nothing, so only the state check made after the fragment returns can catch it.
void open_tag(Builder& b, const Row&) { b("<tr><td"); }
void secret_cell(Builder& b, const Row& r) {
  b("<td>");
  b.text(Secret(r.name));
  b("</td>");
}

// Several fragments into the one buffer of an answer, each as Render would
// make it; a fragment that would leave the buffer inside a tag fails.
TEST(Registry, RendersIntoTheAnswersBuffer) {
  Registry reg;
  reg.Add("devices_row", &devices_row);
  reg.Add("open_tag", &open_tag);
  reg.Add("secret_cell", &secret_cell);

  Builder b;
  b("<table>");
  ASSERT_TRUE(reg.RenderInto(b, "devices_row", Row{"a&b"}));
  ASSERT_TRUE(reg.RenderInto(b, "devices_row", Row{"c"}));
  b("</table>");
  EXPECT_FALSE(b.HasSecret());
  // The shared builder itself becomes marked, and with it the whole answer, including the rows
  // written earlier.
  ASSERT_TRUE(reg.RenderInto(b, "secret_cell", Row{"tok"}));
  auto out = std::move(b).Take();
  EXPECT_EQ(out.str(), "<table><tr><td>a&amp;b</td></tr><tr><td>c</td></tr></table><td>tok</td>");
  EXPECT_TRUE(out.HasSecret());

  Builder unknown;
  auto missing = reg.RenderInto(unknown, "nope", Row{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrUnknownFragment));
  Builder wrong;
  EXPECT_FALSE(reg.RenderInto(wrong, "devices_row", std::string("not a row")));
  Builder open;
  auto left = reg.RenderInto(open, "open_tag", Row{});
  ASSERT_FALSE(left);
  EXPECT_NE(left.error().Text().find("must end between tags"), std::string::npos) << left.error().Text();
  Builder inside;
  inside("<tr");
  // Refused before the fragment is called, so nothing is added after "<tr".
  auto started = reg.RenderInto(inside, "devices_row", Row{"x"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("cannot start inside a tag"), std::string::npos) << started.error().Text();
}

}  // namespace
}  // namespace html
