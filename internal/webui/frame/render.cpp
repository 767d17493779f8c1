// Writing a rendered page or fragment, logging a failed render, and serving
// the embedded static files with their ETags.
#include "internal/webui/frame/render.h"

#include <string>
#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/webui/assets/assets.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

const base::Error ErrTemplatesUnavailable("webui: v2 template set unavailable");

void writeRendered(const httpd::Request& r, httpd::Response& w, int status, html::Raw markup) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // Read before Take() moves the markup out; the flag decides whether WriteBody may compress.
  const bool secret = markup.HasSecret();
  webhttp::WriteBody(r, w, std::move(markup).Take(), !secret);
}

void logRenderFailure(const html::Registry& set, std::string_view name, const base::Error& err) {
  if (set.Has(name)) base::Logf("webui: v2 template {} failed: {}", base::Quote(name), err.Text());
}

namespace {

constexpr std::string_view kStaticPrefix = "/ui/static/";

// The ETag of each embedded file, by its position in assets::All().
const std::vector<std::string>& etags() {
  // Built once, on first use, in the order of assets::All(), because serveStatic finds a tag by
  // its asset's index.
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> t;
    // Holds the opening quote and 32 hex digits only; serveStatic closes it with a quote or with
    // -gz and a quote, so the two forms get different tags.
    for (const auto& a : assets::All()) t.push_back("\"" + crypto::SHA256Hex(a.Data).substr(0, 32));
    return t;
  }();
  return tags;
}

// If-None-Match holds the tag (weak comparison, as the header asks) or "*".
bool none_match(const httpd::Request& r, std::string_view tag) {
  // The header may come as several lines, each a comma-separated list. For "a", W/"b" the loop
  // compares "a", then "b" with its weak mark removed; the last item leaves rest empty, which ends
  // it.
  for (const auto& line : r.Header().Values("If-None-Match")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view t = base::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (t.starts_with("W/")) t.remove_prefix(2);
      if (t == "*" || t == tag) return true;
    }
  }
  return false;
}

}  // namespace

void serveStatic(httpd::Request& r, httpd::Response& w) {
  const std::string& path = r.Path();
  const assets::Asset* a = path.starts_with(kStaticPrefix) ? assets::Find(std::string_view(path).substr(kStaticPrefix.size())) : nullptr;
  if (!a) return httpd::Error(w, "404 page not found", 404);
  const bool gz = !a->Gzip.empty() && webhttp::AcceptsGzip(r);
  // The pointer difference is a valid index only while Find() returns an element of the All()
  // array itself.
  const std::string tag = etags()[static_cast<std::size_t>(a - assets::All().data())] + (gz ? "-gz\"" : "\"");
  w.Header().Set("ETag", tag);
  w.Header().Set("Cache-Control", "no-cache");
  // Set on the uncompressed answer too, so a cache does not hand one form to a client that asked
  // for the other.
  if (!a->Gzip.empty()) w.Header().Set("Vary", "Accept-Encoding");
  // Checked after the headers above are set, so a 304 carries the tag and cache rules as well.
  if (none_match(r, tag)) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", a->ContentType);
  webhttp::WritePrecompressed(r, w, a->Data, gz ? a->Gzip : std::string_view());
}

}  // namespace webui
