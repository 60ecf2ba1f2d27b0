/*
 * Renders the landing page once into a string and then serves that string. NewLandingPage puts in
 * the built-in style sheet when none is given. renderLandingPage refuses a style sheet that could
 * close its element, then appends fixed markup around escaped values. LandingPageHandler holds the
 * result and copies it into each response for the root path.
 */
#include "server/landpage.h"

#include "server/landpage_style.h"
#include "util/strings.h"

namespace server {
namespace {

// Values come from the configuration file and the build; escaped, none of
// them can change the markup around it.
void appendEscaped(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&#34;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      // A NUL byte is never copied through; a fixed three-byte sequence takes its place.
      case '\0':
        out->append("\xEF\xBF\xBD");
        break;
      default:
        out->push_back(c);
    }
  }
}

// The markup is fixed; only escaped values and the style sheet are put in.
util::Error renderLandingPage(const LandingPageConfig& cfg, std::string* out) {
  // The style sheet goes in unescaped, so it is checked instead, ignoring case: "a{}</STYLE>"
  // lowers to text containing "</style" and is refused before anything is appended to out.
  if (util::ToLowerASCII(cfg.CSS).find("</style") != std::string::npos) {
    return util::Error::New("landing page: style sheet must not contain \"</style\"");
  }
  std::string& o = *out;
  o.append(
      "\n"
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "\t<meta charset=\"UTF-8\">\n"
      "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "\t<title>");
  appendEscaped(&o, cfg.Name);
  o.append("</title>\n\t<style>");
  o.append(cfg.CSS);
  o.append(
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "\t<h1>");
  appendEscaped(&o, cfg.Name);
  o.append("</h1>\n\t<ul>\n");
  for (const LandingPageLinks& link : cfg.Links) {
    o.append("\t\t<li><a href=\"");
    appendEscaped(&o, link.Address);
    o.append("\">");
    appendEscaped(&o, link.Text);
    o.append("</a></li>\n");
  }
  o.append("\t</ul>\n\t<p class=\"version\">Version: ");
  appendEscaped(&o, cfg.Version);
  o.append(
      "</p>\n"
      "</body>\n"
      "</html>\n");
  return util::Error();
}

}  // namespace

LandingPageResult NewLandingPage(std::string_view CSS, std::string_view name,
                                 const std::vector<LandingPageLinks>& links,
                                 std::string_view version) {
  LandingPageConfig cfg{std::string(CSS), std::string(name), links, std::string(version)};
  // The default is put in before rendering, so the built-in sheet goes through the same "</style"
  // check.
  if (cfg.CSS.empty()) cfg.CSS = std::string(DefaultLandingPageCSS());
  std::string page;
  // On failure the returned handler holds an empty page, which it would still serve with 200 on
  // "/".
  if (util::Error err = renderLandingPage(cfg, &page)) return {LandingPageHandler(), err};
  return {LandingPageHandler(std::move(page)), util::Error()};
}

void LandingPageHandler::ServeHTTP(const http::Request& req, http::Response& rsp) const {
  // Exact match only: "/index.html", "//" and "/x/" all get the 404.
  if (req.path != "/") {
    http::Error(rsp, "404 page not found", 404);
    return;
  }
  rsp.Set("Content-Type", "text/html; charset=UTF-8");
  rsp.status = 200;
  rsp.body = landingPage;
}

}  // namespace server
