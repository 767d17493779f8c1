/*
 * Checks that render() answers with either a whole page or a plain 500, and that serveStatic()
 * picks the right form and tag of an embedded file. Two small fragments, one sound and one that
 * fails, are registered in a local registry and rendered into fresh responses. One log capture
 * spans the whole render test, so its line counts depend on the order of the cases. The static
 * cases use the real embedded assets, and the tag from the first answer feeds the later
 * revalidations.
 */
#include "internal/webui/frame/render.h"

#include <gtest/gtest.h>

#include "internal/base/testlog.h"
#include "internal/webui/assets/assets.h"

namespace webui {
namespace {

httpd::Request get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpd::Headers h;
  for (const auto& [k, v] : headers) h.Add(k, v);
  return *httpd::Request::Make("GET", std::move(target), std::move(h));
}

struct Page {
  std::string title;
  html::Secret csrf;
};
void page(html::Builder& b, const Page& p) {
  b("<!DOCTYPE html><title>").text(p.title)("</title><body");
  if (!p.csrf.empty()) b.attr("data-csrf", p.csrf);
  b(">");
  // Adds 2000 bytes of repeated markup, so the body is well worth compressing.
  for (int i = 0; i < 200; ++i) b("<p>row</p>");
  b("</body>");
}
// Writes text while the p tag is still open, which the builder must report as a failed render.
void broken(html::Builder& b, const Page&) { b("<p").text("x"); }

TEST(Render, ByNameBufferedWhole) {
  html::Registry set;
  set.Add("page", &page);
  set.Add("broken", &broken);
  base::testing::LogCapture log;

  httpd::Response ok;
  render(get("/ui/x", {{"Accept-Encoding", "gzip"}}), ok, 200, &set, "page", Page{"<b>"});
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.Header().Get("Content-Encoding"), "gzip");

  // A page that shows the CSRF token goes uncompressed.
  httpd::Response secret;
  render(get("/ui/x", {{"Accept-Encoding", "gzip"}}), secret, 200, &set, "page", Page{"t", html::Secret("tok")});
  EXPECT_EQ(secret.Header().Get("Content-Encoding"), "");
  EXPECT_NE(secret.Body().find("data-csrf=\"tok\""), std::string::npos);

  httpd::Response unknown;
  render(get("/ui/x"), unknown, 200, &set, "nope", Page{});
  EXPECT_EQ(unknown.Status(), 500);
  EXPECT_EQ(unknown.Body(), "template error\n");
  EXPECT_TRUE(log.lines().empty());  // an undefined name is not logged

  httpd::Response failed;
  render(get("/ui/x"), failed, 200, &set, "broken", Page{});
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(failed.Body(), "template error\n");
  const auto lines = log.lines();
  // Exactly one line, since the unknown name before it logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("webui: v2 template \"broken\" failed: "), std::string::npos) << lines[0];

  httpd::Response none;
  render(get("/ui/x"), none, 200, nullptr, "page", Page{});
  EXPECT_EQ(none.Body(), "template error\n");
  auto r = renderTo(nullptr, "page", Page{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webui: v2 template set unavailable");

  // The caller's status reaches the answer unchanged when rendering succeeds.
  httpd::Response status;
  render(get("/ui/x"), status, 403, &set, "page", Page{});
  EXPECT_EQ(status.Status(), 403);
}

TEST(Static, EmbeddedFilesWithETags) {
  httpd::Response w;
  auto r = get("/ui/static/v2/htmx.min.js");
  serveStatic(r, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/javascript; charset=utf-8");
  // The size of the embedded script; replacing that file means updating this number and the
  // half-size bound below.
  EXPECT_EQ(w.Body().size(), 48101u);
  const std::string tag = w.Header().Get("ETag");
  // Two quotes around 32 hex digits.
  ASSERT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");

  httpd::Response again;
  // The matching tag comes second, after a comma and a space, so list splitting and trimming are
  // exercised too.
  auto ar = get("/ui/static/v2/htmx.min.js", {{"If-None-Match", "\"other\", " + tag}});
  serveStatic(ar, again);
  EXPECT_EQ(again.Status(), 304);
  EXPECT_TRUE(again.Body().empty());

  httpd::Response gz;
  auto gzr = get("/ui/static/v2/htmx.min.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  serveStatic(gzr, gz);
  EXPECT_EQ(gz.Status(), 200);  // another representation, another tag
  EXPECT_EQ(gz.Header().Get("Content-Encoding"), "gzip");
  EXPECT_NE(gz.Header().Get("ETag"), tag);
  EXPECT_LT(gz.Body().size(), 48101u / 2);

  httpd::Response font;
  // The font has no gzip form, so even a client that accepts gzip gets it unencoded.
  auto fr = get("/ui/static/v2/fonts/inter-latin-400-normal.woff2", {{"Accept-Encoding", "gzip"}});
  serveStatic(fr, font);
  EXPECT_EQ(font.Header().Get("Content-Type"), "font/woff2");
  EXPECT_EQ(font.Header().Get("Content-Encoding"), "");

  // Covers an unknown file, the bare prefix, a directory, a dot-dot path that would resolve to a
  // real file if it were normalised, and a wrong prefix.
  for (const char* miss : {"/ui/static/v2/nope.js", "/ui/static/", "/ui/static/v2/", "/ui/static/v2/../v2/htmx.min.js",
                           "/ui/other/v2/htmx.min.js"}) {
    httpd::Response m;
    auto mr = get(miss);
    serveStatic(mr, m);
    EXPECT_EQ(m.Status(), 404) << miss;
  }
}

}  // namespace
}  // namespace webui
