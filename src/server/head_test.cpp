/*
 * Checks the built-in icon byte by byte and pixel by pixel, then its handler. The first test fixes
 * the 62 header bytes. The second walks the pixel block and the AND mask side by side, so a change
 * to the layout, the colour or the edge smoothing shows up here. The third calls the handler with
 * three methods.
 */
#include "server/head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "util/strings.h"

namespace server {
namespace {

TEST(FaviconTest, IsOne32x32IconWithAlphaAndMask) {
  const std::string& ico = FaviconBytes();
  // 4,286 = 6 (ICONDIR) + 16 (entry) + 40 (info header) + 4,096 (32x32 pixels at 4 bytes each) +
  // 128 (mask, 4 bytes per row).
  ASSERT_EQ(ico.size(), 4286u);
  const uint8_t want[62] = {
      0,    0,    1,  0, 1,    0,                            // ICONDIR
      32,   32,   0,  0, 1,    0,    32, 0,                  // ICONDIRENTRY ...
      0xA8, 0x10, 0,  0, 22,   0,    0,  0,                  // size 4264, offset 22
      40,   0,    0,  0, 32,   0,    0,  0, 64, 0,    0, 0,  // BITMAPINFOHEADER
      1,    0,    32, 0, 0,    0,    0,  0, 0,  0x10, 0, 0,  // planes, bpp, BI_RGB, 4096
      0x38, 0x21, 0,  0, 0x38, 0x21, 0,  0,                  // 8504 px/m both ways
      0,    0,    0,  0, 0,    0,    0,  0};
  for (size_t i = 0; i < sizeof want; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(ico[i]), want[i]) << "byte " << i;
  }
}

TEST(FaviconTest, OneBlueMarkWithSoftEdgesOnTransparency) {
  const std::string& ico = FaviconBytes();
  // Pixels start right after the 62 header bytes and rows are stored bottom first, so row 0 here
  // is the bottom row of the picture.
  const auto* px = reinterpret_cast<const uint8_t*>(ico.data() + 62);
  const auto* mask = px + 4096;
  int transparent = 0, opaque = 0;
  std::set<int> partial;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      const uint8_t* p = px + 4 * (row * 32 + col);
      // Each mask row is 32 bits, which is 4 bytes, with the leftmost pixel in the high bit:
      // column 9 is byte 1, bit 0x40.
      bool masked = mask[row * 4 + col / 8] & (0x80 >> (col % 8));
      if (p[3] == 0) {
        ++transparent;
        EXPECT_EQ(p[0] | p[1] | p[2], 0) << row << "," << col;
      } else {
        EXPECT_EQ(p[0], 0xD9) << row << "," << col;  // blue
        EXPECT_EQ(p[1], 0x44) << row << "," << col;  // green
        EXPECT_EQ(p[2], 0x00) << row << "," << col;  // red
        if (p[3] == 255)
          ++opaque;
        else
          partial.insert(p[3]);
      }
      EXPECT_EQ(masked, p[3] == 0) << row << "," << col;
    }
  }
  EXPECT_GT(transparent, 100);
  EXPECT_GT(opaque, 100);
  // At least three different partial alphas show that the 8x8 supersampling produced soft edges.
  EXPECT_GE(partial.size(), 3u);  // anti-aliased, not a hard cut-out
  // The corners are background.
  EXPECT_EQ(px[3], 0);
  // Pixel 1023 is the last one. With rows stored bottom first, these two are the bottom-left and
  // top-right corners.
  EXPECT_EQ(px[4 * 1023 + 3], 0);
}

TEST(FaviconTest, HandlerServesTheIconForAnyMethod) {
  http::Handler h = FaviconHandler();
  for (const char* method : {"GET", "POST", "HEAD"}) {
    http::Request req;
    req.method = method;
    req.path = req.target = "/favicon.ico";
    http::Response rsp;
    h(req, rsp);
    EXPECT_EQ(rsp.status, 200);
    ASSERT_EQ(rsp.headers.size(), 1u);
    EXPECT_EQ(util::ToLowerASCII(rsp.headers[0].first), "content-type");
    EXPECT_EQ(rsp.headers[0].second, "image/x-icon");
    EXPECT_EQ(rsp.body, FaviconBytes());
  }
}

}  // namespace
}  // namespace server
