// The HTML landing page served on "/" and on every path no other route takes.
#ifndef CORVANE_SERVER_LANDPAGE_H_
#define CORVANE_SERVER_LANDPAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "util/error.h"

namespace server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// What the page is rendered from.
struct LandingPageConfig {
  std::string CSS;  // empty: the built-in style sheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// Holds the page rendered once at set-up; requests only copy the bytes.
class LandingPageHandler {
 public:
  LandingPageHandler() = default;
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  // "/" exactly: 200 with the page, whatever the method; any other path:
  // 404 "404 page not found".
  void ServeHTTP(const http::Request& req, http::Response& rsp) const;
  void operator()(const http::Request& req, http::Response& rsp) const { ServeHTTP(req, rsp); }

  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

struct LandingPageResult {
  LandingPageHandler handler;
  util::Error err;
};

// Renders the page. Name, link addresses and texts and the version are
// HTML-escaped. The style sheet goes in as given (empty: the built-in one);
// one that could close its style element ("</style") is refused with an
// error.
LandingPageResult NewLandingPage(std::string_view CSS, std::string_view name,
                                 const std::vector<LandingPageLinks>& links,
                                 std::string_view version);

}  // namespace server

#endif  // CORVANE_SERVER_LANDPAGE_H_
