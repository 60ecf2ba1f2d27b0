/*
 * Tests the landing page through its public pieces: NewLandingPage renders it and ServeHTTP
 * answers requests. Make builds a handler with two links and fails the current test when rendering
 * errs. Serve sends one request with path and target set alike, and Header finds a response header
 * whatever its case. The cases cover the markup, the built-in and a given style sheet, escaping,
 * the refused sheet and which paths get the page.
 */
#include "server/landpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/landpage_style.h"
#include "util/strings.h"

namespace server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the first header whose name matches, ignoring case, or an empty string when none does,
// so a missing header fails the equality checks.
std::string Header(const http::Response& rsp, std::string_view name) {
  for (const auto& [k, v] : rsp.headers) {
    if (util::ToLowerASCII(k) == util::ToLowerASCII(name)) return v;
  }
  return "";
}

// The metrics link comes first and the health link second, which RendersNameLinksAndVersion checks
// by position.
LandingPageHandler Make(std::string_view name, std::string_view metrics_path,
                        std::string_view version, std::string_view css = "") {
  LandingPageResult r = NewLandingPage(
      css, name, {{std::string(metrics_path), "Metrics"}, {"/healthz", "Health Check"}}, version);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.handler;
}

http::Response Serve(const LandingPageHandler& h, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  http::Response rsp;
  h.ServeHTTP(req, rsp);
  return rsp;
}

TEST(LandingPageTest, RendersNameLinksAndVersion) {
  LandingPageHandler h = Make("corvane", "/stats", "1.2.3");
  http::Response rsp = Serve(h, "GET", "/");
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(Header(rsp, "Content-Type"), "text/html; charset=UTF-8");
  const std::string& page = rsp.body;
  // rfind from position 0 can only match at the start, so this asserts that the page begins with a
  // newline and then the doctype.
  EXPECT_EQ(page.rfind("\n<!DOCTYPE html>\n", 0), 0u) << page.substr(0, 40);
  EXPECT_THAT(page, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(
      page,
      HasSubstr("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"));
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"));
  EXPECT_THAT(page, HasSubstr("<title>corvane</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>corvane</h1>"));
  // The configured metrics path, then the health route, in that order.
  size_t metrics = page.find("<li><a href=\"/stats\">Metrics</a></li>");
  size_t health = page.find("<li><a href=\"/healthz\">Health Check</a></li>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
  // The version paragraph must be the last element before </body>.
  EXPECT_THAT(page, HasSubstr("<p class=\"version\">Version: 1.2.3</p>\n</body>"));
  // No style sheet given: the built-in one is in the style element.
  EXPECT_THAT(page, HasSubstr("<style>" + std::string(DefaultLandingPageCSS()) + "</style>"));
}

TEST(LandingPageTest, BuiltInStyleSheetCarriesTheAnimations) {
  std::string_view css = DefaultLandingPageCSS();
  for (const char* want :
       {"@keyframes gradientShift", "@keyframes bounce", "@keyframes float", "@keyframes pulse",
        "#6e7dff", "#00b5e2", "blur(10px)", "@media (max-width: 768px)"}) {
    EXPECT_NE(css.find(want), std::string_view::npos) << want;
  }
}

TEST(LandingPageTest, GivenStyleSheetReplacesTheBuiltInOne) {
  LandingPageHandler h = Make("x", "/metrics", "1", "body { color: red; }");
  EXPECT_THAT(h.Page(), HasSubstr("<style>body { color: red; }</style>"));
  // gradientShift appears only in the built-in sheet, so its absence shows that the given sheet
  // replaced the built-in one rather than being added to it.
  EXPECT_THAT(h.Page(), Not(HasSubstr("gradientShift")));
}

TEST(LandingPageTest, EscapesValues) {
  // The name uses every escaped character, and the link address tries to break out of its
  // attribute.
  LandingPageResult r = NewLandingPage("", "a<b>&\"c'", {{"/m?x=\"><script>", "<i>M</i>"}}, "1<2");
  ASSERT_FALSE(r.err);
  const std::string& page = r.handler.Page();
  EXPECT_THAT(page, HasSubstr("<title>a&lt;b&gt;&amp;&#34;c&#39;</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>a&lt;b&gt;&amp;&#34;c&#39;</h1>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/m?x=&#34;&gt;&lt;script&gt;\">&lt;i&gt;M&lt;/i&gt;</a>"));
  EXPECT_THAT(page, HasSubstr("Version: 1&lt;2</p>"));
  // No raw <script> appears anywhere, even though the address carried one.
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
}

TEST(LandingPageTest, RefusesAStyleSheetThatClosesItsElement) {
  // The upper case here shows that the "</style" check ignores case.
  EXPECT_TRUE(NewLandingPage("a{}</STYLE><script>x</script>", "n", {}, "v").err);
}

TEST(LandingPageTest, ServesOnlyTheRootPathForAnyMethod) {
  LandingPageHandler h = Make("corvane", "/metrics", "1.0.0");
  http::Response get = Serve(h, "GET", "/");
  http::Response post = Serve(h, "POST", "/");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, get.body);

  // Paths close to the root, with a trailing slash or a second slash, all miss the exact "/"
  // match.
  for (const char* path : {"/index.html", "/healthz/", "/metrics", "//", "/x/"}) {
    http::Response rsp = Serve(h, "GET", path);
    EXPECT_EQ(rsp.status, 404) << path;
    // The body carries a newline after the message.
    EXPECT_EQ(rsp.body, "404 page not found\n") << path;
    EXPECT_THAT(Header(rsp, "Content-Type"), HasSubstr("text/plain")) << path;
  }
}

}  // namespace
}  // namespace server
