// The embedded static files: the table by name, lookups and their
// content types.
#include "internal/webui/assets/assets.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/embed.h"
#include "internal/webui/webhttp/webhttp.h"

// Serves the embedded static files from a table built once, on first use, and kept for the life of
// the process. Building it compresses the textual files and pairs each file with its content type;
// Find and All then only read it.
COORD_EMBED_GROUP(static);

namespace assets {

namespace {

struct Table {
  // The files entries hold views into these strings, so this vector must not change after they are
  // built.
  std::vector<std::string> gz;  // owns the compressed forms
  std::vector<Asset> files;
};

const Table& table() {
  static const Table t = [] {
    Table t;
    const auto& group = coord_embedded_static();
    for (const auto& f : group.Files()) {
      std::string_view ct = ContentTypeOf(f.name);
      std::string gz;
      // Decided by content type, so JSON, fonts and PNG images keep an empty gz, as does a file
      // that compression would not shrink.
      if (ct.starts_with("text/") || ct.starts_with("image/svg")) {
        // Compressed once at the best level; kept only when it saves space.
        if (auto z = webhttp::Gzip(f.data, 9); z && z->size() < f.data.size()) gz = std::move(*z);
      }
      // Pushed for every file, even when empty, so that index i means the same file in both
      // vectors.
      t.gz.push_back(std::move(gz));
    }
    // Views into gz only once it no longer moves.
    for (std::size_t i = 0; i < group.Files().size(); ++i) {
      const auto& f = group.Files()[i];
      t.files.push_back(Asset{f.name, f.data, ContentTypeOf(f.name), t.gz[i]});
    }
    return t;
  }();
  return t;
}

}  // namespace

// A binary search, so the embedded group must list its files in ascending name order. An unknown
// name gives null.
const Asset* Find(std::string_view name) {
  const auto& files = table().files;
  auto it = std::lower_bound(files.begin(), files.end(), name, [](const Asset& a, std::string_view n) { return a.Name < n; });
  return it != files.end() && it->Name == name ? &*it : nullptr;
}

std::span<const Asset> All() { return table().files; }

std::string_view ContentTypeOf(std::string_view name) {
  // Takes the last dot, so app.min.js yields .js. Matching is case-sensitive, and a name without a
  // dot falls through to the octet-stream default.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".css", "text/css; charset=utf-8"},         {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},   {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},               {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},                   {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},        {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  for (const auto& t : types) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace assets
