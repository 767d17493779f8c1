/*
 * Checks the embedded console files through Find, All and ContentTypeOf. One test walks a table of
 * real names, comparing content type, minimum size and whether a gzip form exists, then tries
 * names that must miss and the order of the listing. The other passes plain names to ContentTypeOf
 * without looking them up as files.
 */
#include "internal/webui/assets/assets.h"

#include <gtest/gtest.h>

#include <string>

namespace assets {
namespace {

TEST(Assets, BrowserFilesByExactName) {
  struct Case {
    std::string name, type;
    std::size_t min_size;
    bool gz;
  };
  for (const auto& c : std::vector<Case>{
           {"v2/htmx.min.js", "text/javascript; charset=utf-8", 48101, true},
           {"v2/fonts/inter-latin-400-normal.woff2", "font/woff2", 10000, false},
           {"v2/fonts/inter-latin-500-normal.woff2", "font/woff2", 10000, false},
           {"v2/fonts/inter-latin-600-normal.woff2", "font/woff2", 10000, false},
           {"v2/fonts/inter-latin-700-normal.woff2", "font/woff2", 10000, false},
           {"v2/fonts/jetbrains-mono-latin-400-normal.woff2", "font/woff2", 10000, false},
           {"v2/fonts/jetbrains-mono-latin-500-normal.woff2", "font/woff2", 10000, false},
           {"v2/fonts/inter-LICENSE.txt", "text/plain; charset=utf-8", 1000, true},
           {"v2/fonts/jetbrains-mono-LICENSE.txt", "text/plain; charset=utf-8", 1000, true},
       }) {
    const Asset* a = Find(c.name);
    // ASSERT ends the test on a miss, because the checks below dereference a.
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->ContentType, c.type) << c.name;
    EXPECT_GE(a->Data.size(), c.min_size) << c.name;
    EXPECT_EQ(!a->Gzip.empty(), c.gz) << c.name;
    if (!a->Gzip.empty()) {
      // Integer division: for the 48101-byte script the gzip form must stay under 24050 bytes.
      EXPECT_LT(a->Gzip.size(), a->Data.size() / 2) << c.name;
    }
  }
  EXPECT_EQ(Find("v2/htmx.min.js")->Data.size(), 48101u);  // htmx 1.9.12 as pinned
  EXPECT_TRUE(Find("v2/fonts/inter-LICENSE.txt")->Data.find("SIL Open Font License") != std::string_view::npos);
  // "wOF2" is the signature that opens a WOFF2 file.
  EXPECT_TRUE(Find("v2/fonts/inter-latin-400-normal.woff2")->Data.starts_with("wOF2"));
  // A lookup that trimmed slashes, folded case or resolved dots would find the script under some
  // of these names.
  for (const char* miss : {"", "v2", "v2/", "/v2/htmx.min.js", "v2/htmx.min.js/", "v2/HTMX.min.js", "v2/../v2/htmx.min.js",
                           "v2/nope.js"}) {
    EXPECT_EQ(Find(miss), nullptr) << miss;
  }
  auto all = All();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Asset& a, const Asset& b) { return a.Name < b.Name; }));
}

TEST(Assets, ContentTypeByExtension) {
  EXPECT_EQ(ContentTypeOf("v2/app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeOf("v2/pages/devices.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeOf("v2/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeOf("v2/x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeOf("v2/README"), "application/octet-stream");
  // The last extension decides: ".map" here, not ".js".
  EXPECT_EQ(ContentTypeOf("v2/x.js.map"), "application/octet-stream");
}

}  // namespace
}  // namespace assets
