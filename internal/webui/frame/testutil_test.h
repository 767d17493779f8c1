// One request through a console handler into a recording response.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/httpd/exchange.h"
#include "internal/httpd/httpd.h"

namespace webui::testing {

// Holds copies of what the handler left in the response, so a test can look at them after the
// request and response are gone.
struct Answer {
  int status;
  httpd::Headers headers;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Calls the handler directly, with no socket involved. The Host header comes from the host
// argument and is added ahead of the caller's headers, so a test of another host name passes host
// rather than a header.
inline Answer serve(const httpd::Handler& h, std::string method, std::string target, const HeaderList& headers = {},
                    std::string body = {}, std::string_view host = "coord.test") {
  httpd::Headers hs;
  hs.Add("Host", host);
  for (const auto& [k, v] : headers) hs.Add(k, v);
  auto r = httpd::Request::Make(std::move(method), std::move(target), std::move(hs), std::move(body));
  EXPECT_TRUE(r.has_value());
  httpd::Response w;
  h(*r, w);
  (void)w.Flush();  // a recorder runs its before-head hooks here
  return {w.Status(), w.Header(), w.Body()};
}

// As serve, with the connection's peer address (such as a loopback proxy).
inline Answer serveFrom(const httpd::Handler& h, std::string remote, std::string method, std::string target,
                        const HeaderList& headers = {}, std::string body = {}) {
  httpd::Headers hs;
  hs.Add("Host", "coord.test");
  for (const auto& [k, v] : headers) hs.Add(k, v);
  // Here the request is made from method and target alone; Fill then supplies the headers and body
  // together with the peer address, which serve has no parameter for.
  auto r = httpd::Request::Make(std::move(method), std::move(target));
  EXPECT_TRUE(r.has_value());
  httpd::detail::Exchange::Fill(*r, std::move(hs), std::move(body), std::move(remote), false, std::nullopt, nullptr,
                                base::Context::Background());
  httpd::Response w;
  h(*r, w);
  (void)w.Flush();
  return {w.Status(), w.Header(), w.Body()};
}

using base::testing::LogCapture;

}  // namespace webui::testing
