// Small Go-compatible text and URL helpers the command line needs: Go's %q
// quoting, strings.TrimSpace and net/url's parse rules. A private copy until
// the shared URL and text helpers of internal/base are complete.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace coordcmd::gosh {

std::string quote(std::string_view s);
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);

// The parts of a URL as Go's net/url.Parse splits them (decoded where Go
// decodes: host, path, fragment).
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  bool HasUser = false;
  std::string Host;  // host or host:port, brackets kept
  std::string Path;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;

  // Host without port and brackets.
  std::string Hostname() const { return splitHostPort().first; }
  std::string Port() const { return splitHostPort().second; }

 private:
  std::pair<std::string, std::string> splitHostPort() const;
};

// Go's url.Parse; errors read `parse "<url>": <reason>`.
base::Result<URL> parseURL(std::string_view raw);

}  // namespace coordcmd::gosh
