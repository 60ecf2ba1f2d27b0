// The landing page's built-in style sheet.
#ifndef CORVANE_SERVER_LANDPAGE_STYLE_H_
#define CORVANE_SERVER_LANDPAGE_STYLE_H_

#include <string_view>

namespace server {

// Used when the landing page is given no style sheet of its own.
std::string_view DefaultLandingPageCSS();

}  // namespace server

#endif  // CORVANE_SERVER_LANDPAGE_STYLE_H_
