#include "internal/base/url.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(ParseUrl, SplitsIntoGoParts) {
  struct Case {
    std::string in;
    std::string scheme, opaque, host, hostname, port, path, raw_query, fragment;
    bool force_query;
    std::string str;  // String() of the parsed URL
  };
  for (const auto& c : std::vector<Case>{
           {"HTTPS://Example.COM:8443/a/b?x=1#frag", "https", "", "Example.COM:8443", "Example.COM", "8443", "/a/b",
            "x=1", "frag", false, "https://Example.COM:8443/a/b?x=1#frag"},
           {"https://[::1]:443", "https", "", "[::1]:443", "::1", "443", "", "", "", false, "https://[::1]:443"},
           {"https://[fe80::1%25en0]:8080/", "https", "", "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/", "", "",
            false, "https://[fe80::1%25en0]:8080/"},
           {"https://host:", "https", "", "host:", "host", "", "", "", "", false, "https://host:"},
           {"https://host:0443/", "https", "", "host:0443", "host", "0443", "/", "", "", false, "https://host:0443/"},
           {"https://x/?", "https", "", "x", "x", "", "/", "", "", true, "https://x/?"},
           {"https://x/a b", "https", "", "x", "x", "", "/a b", "", "", false, "https://x/a%20b"},
           {"http://a/b#c%20d", "http", "", "a", "a", "", "/b", "", "c d", false, "http://a/b#c%20d"},
           {"http://a/b#", "http", "", "a", "a", "", "/b", "", "", false, "http://a/b"},
           {"mailto:a@b", "mailto", "a@b", "", "", "", "", "", "", false, "mailto:a@b"},
           {"https:example.com", "https", "example.com", "", "", "", "", "", "", false, "https:example.com"},
           {"file:///etc/passwd", "file", "", "", "", "", "/etc/passwd", "", "", false, "file:///etc/passwd"},
           {"http:/x", "http", "", "", "", "", "/x", "", "", false, "http:/x"},
           {"/ui/devices?q=a+b", "", "", "", "", "", "/ui/devices", "q=a+b", "", false, "/ui/devices?q=a+b"},
           {"//evil.com/x", "", "", "evil.com", "evil.com", "", "/x", "", "", false, "//evil.com/x"},
           {"///x", "", "", "", "", "", "///x", "", "", false, "///x"},
           {"/\\evil.com", "", "", "", "", "", "/\\evil.com", "", "", false, "/%5Cevil.com"},
           {"a/b:c", "", "", "", "", "", "a/b:c", "", "", false, "a/b:c"},
           {"", "", "", "", "", "", "", "", "", false, ""},
           {"https://198.51.100.7:8443", "https", "", "198.51.100.7:8443", "198.51.100.7", "8443", "", "", "", false,
            "https://198.51.100.7:8443"},
       }) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.raw_query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->ForceQuery, c.force_query) << c.in;
    EXPECT_EQ(u->String(), c.str) << c.in;
    EXPECT_FALSE(u->User.has_value()) << c.in;
  }
}

TEST(ParseUrl, UserInfoAndEncodedPath) {
  auto u = ParseUrl("https://user:pa%20ss@host/a%2Fb?x#y");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "user");
  EXPECT_EQ(u->User->Password, "pa ss");
  EXPECT_TRUE(u->User->PasswordSet);
  EXPECT_EQ(u->Path, "/a/b");
  EXPECT_EQ(u->RawPath, "/a%2Fb");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb");
  EXPECT_EQ(u->RequestURI(), "/a%2Fb?x");
  EXPECT_EQ(u->String(), "https://user:pa%20ss@host/a%2Fb?x#y");

  auto bare = ParseUrl("https://@host");
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->User.has_value());  // present, even though empty
  EXPECT_EQ(bare->User->Username, "");
  EXPECT_FALSE(bare->User->PasswordSet);
  EXPECT_EQ(bare->String(), "https://@host");

  // Reassembly from parts escapes as Go does.
  Url built;
  built.Scheme = "https";
  built.Host = "h.example";
  built.Path = "/a b/c?d";
  built.RawQuery = "k=v";
  built.Fragment = "x y";
  EXPECT_EQ(built.String(), "https://h.example/a%20b/c%3Fd?k=v#x%20y");
  Url rel;
  rel.Path = "this:that";
  EXPECT_EQ(rel.String(), "./this:that");
  EXPECT_EQ(Url{}.RequestURI(), "/");
}

TEST(ParseUrl, RefusedWithGoTexts) {
  struct Case {
    std::string in, err;
  };
  for (const auto& c : std::vector<Case>{
           {":foo", R"(parse ":foo": missing protocol scheme)"},
           {"198.51.100.7:8443", R"(parse "198.51.100.7:8443": first path segment in URL cannot contain colon)"},
           {"https://host:abc/", R"(parse "https://host:abc/": invalid port ":abc" after host)"},
           {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
           {"https://ho st/", R"(parse "https://ho st/": invalid character " " in host name)"},
           {"https://h%41/", R"(parse "https://h%41/": invalid URL escape "%41")"},
           {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
           {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
           {"http://x/a\n", R"(parse "http://x/a\n": net/url: invalid control character in URL)"},
           {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           {"http://a b@host/", R"(parse "http://a b@host/": net/url: invalid userinfo)"},
           {"http://x#%zz", R"(parse "http://x#%zz": invalid URL escape "%zz")"},
       }) {
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " parsed as " << u->String();
    EXPECT_EQ(u.error().Text(), c.err);
  }
}

TEST(ParseRequestUri, RequestTargets) {
  auto u = ParseRequestUri("/ui/login?next=%2Fui%2Fdevices#notfrag");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Path, "/ui/login");
  EXPECT_EQ(u->RawQuery, "next=%2Fui%2Fdevices#notfrag");  // no fragment in a request target
  EXPECT_EQ(ParseRequestUri("ui/login").error().Text(), R"(parse "ui/login": invalid URI for request)");
  EXPECT_EQ(ParseRequestUri("").error().Text(), R"(parse "": empty url)");
  auto star = ParseRequestUri("*");
  ASSERT_TRUE(star.has_value());
  EXPECT_EQ(star->Path, "*");
  // "//x" is a path in a request target, not an authority.
  auto dbl = ParseRequestUri("//x/y");
  ASSERT_TRUE(dbl.has_value());
  EXPECT_EQ(dbl->Host, "");
  EXPECT_EQ(dbl->Path, "//x/y");
}

// A path that begins with "//" and has no authority prints so that it
// reads back as a path, not as a host.
TEST(Url, StringKeepsADoubleSlashPathAPath) {
  struct Case {
    Url u;
    std::string str;
  };
  for (const auto& c : std::vector<Case>{
           {{.Path = "//evil.example/x"}, "/.//evil.example/x"},
           {{.Scheme = "http", .Path = "//evil.example/x", .OmitHost = true}, "http:/.//evil.example/x"},
           {*ParseRequestUri("/%2Fevil.example/\\"), "/.//evil.example/%5C"},
           {{.Scheme = "https", .Host = "h", .Path = "//x"}, "https://h//x"},
       }) {
    SCOPED_TRACE(c.str);
    EXPECT_EQ(c.u.String(), c.str);
    auto back = ParseUrl(c.u.String());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->Host, c.u.Host);
    EXPECT_EQ(back->String(), c.str);
  }
}

TEST(Escape, QueryAndPathForms) {
  struct Case {
    std::string plain, query, path;
  };
  for (const auto& c : std::vector<Case>{
           {"a b", "a+b", "a%20b"},
           {"/ui/devices?q=a b", "%2Fui%2Fdevices%3Fq%3Da+b", "%2Fui%2Fdevices%3Fq=a%20b"},
           {"a:b@c&d=e+f$", "a%3Ab%40c%26d%3De%2Bf%24", "a:b@c&d=e+f$"},
           {"x;y,z", "x%3By%2Cz", "x%3By%2Cz"},
           {"-_.~", "-_.~", "-_.~"},
           {"é#%", "%C3%A9%23%25", "%C3%A9%23%25"},
           {"", "", ""},
       }) {
    EXPECT_EQ(QueryEscape(c.plain), c.query) << c.plain;
    EXPECT_EQ(PathEscape(c.plain), c.path) << c.plain;
    auto q = QueryUnescape(c.query);
    ASSERT_TRUE(q.has_value()) << c.query;
    EXPECT_EQ(*q, c.plain);
    auto p = PathUnescape(c.path);
    ASSERT_TRUE(p.has_value()) << c.path;
    EXPECT_EQ(*p, c.plain);
  }
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*PathUnescape("%2f"), "/");
  EXPECT_EQ(QueryUnescape("%zz").error().Text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(QueryUnescape("ab%4").error().Text(), R"(invalid URL escape "%4")");
  EXPECT_EQ(PathUnescape("%").error().Text(), R"(invalid URL escape "%")");
}

TEST(ParseQuery, ValuesAndFailures) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // what ParseQueryValues keeps
    std::string err;                                                    // ParseQuery's error, "" for none
  };
  for (const auto& c : std::vector<Case>{
           {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
           {"next=%2Fui%2Fdevices%3Fq%3Da+b", {{"next", {"/ui/devices?q=a b"}}}, ""},
           {"flag&empty=&&=v", {{"", {"v"}}, {"empty", {""}}, {"flag", {""}}}, ""},
           {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
           {"a=1&b=%zz&c", {{"a", {"1"}}, {"c", {""}}}, R"(invalid URL escape "%zz")"},
           {"x=%zz&y=1;2", {}, "invalid semicolon separator in query"},  // the semicolon failure wins
           {"", {}, ""},
       }) {
    Values want;
    for (const auto& [k, vs] : c.want) {
      for (const auto& v : vs) want.Add(k, v);
    }
    EXPECT_EQ(ParseQueryValues(c.in), want) << c.in;
    auto parsed = ParseQuery(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().Text();
      EXPECT_EQ(*parsed, want) << c.in;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.in;
      EXPECT_EQ(parsed.error().Text(), c.err) << c.in;
    }
  }

  Values v = ParseQueryValues("a=1&a=2&flag");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ParseUrl("/x?q=a+b&q=c")->Query().Get("q"), "a b");
}

TEST(Values, EncodeSortsKeysAndEscapes) {
  Values v;
  v.Set("state", "0123abcd");
  v.Set("rd", "https://svc.example/x?y=1 2");
  v.Add("multi", "b");
  v.Add("multi", "a");
  EXPECT_EQ(v.Encode(), "multi=b&multi=a&rd=https%3A%2F%2Fsvc.example%2Fx%3Fy%3D1+2&state=0123abcd");
  v.Del("multi");
  v.Set("rd", "/");
  EXPECT_EQ(v.Encode(), "rd=%2F&state=0123abcd");
  EXPECT_EQ(ParseQueryValues(v.Encode()), v);
  EXPECT_EQ(Values{}.Encode(), "");
}

TEST(ParseUrl, RoundTripsCanonicalTexts) {
  for (const std::string s : {"https://coord.example:8443/v1/devices?limit=10&offset=0",
                              "http://127.0.0.1:8080/", "https://[2001:db8::7]:8443/x%2Fy",
                              "/ui/login?next=%2Fui%2Fdevices", "https://h/p#sec-1", "https://u:p@h/",
                              "wss://relay.example/ws?token=a%2Bb"}) {
    auto u = ParseUrl(s);
    ASSERT_TRUE(u.has_value()) << s << ": " << u.error().Text();
    EXPECT_EQ(u->String(), s);
    auto again = ParseUrl(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *u) << s;
  }
}

}  // namespace
}  // namespace base
