#include "server/head.h"

#include <cmath>
#include <cstdint>

namespace server {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;  // per axis, per pixel: 64 samples set the alpha

// The mark in pixel coordinates (y grows downwards): a shield 24 wide from
// y=3 to its point at y=30, with rounded top corners, and three bars of a
// rising chart cut out of it.
bool insideMark(double x, double y) {
  if (y < 3 || y > 30) return false;
  if (y <= 16) {
    if (x < 4 || x > 28) return false;
    constexpr double r = 4;
    if (y < 3 + r) {
      double cx = x < 16 ? 4 + r : 28 - r;
      double dx = x - cx, dy = y - (3 + r);
      if (std::abs(x - 16) > 12 - r && dx * dx + dy * dy > r * r) return false;
    }
  } else {
    double t = (y - 16) / 14;
    if (std::abs(x - 16) > 12 * (1 - t * t)) return false;
  }
  struct Bar {
    double left, right, top;
  };
  constexpr Bar bars[] = {{8, 12, 15}, {14, 18, 11}, {20, 24, 7}};
  constexpr double bottom = 21;
  for (const Bar& b : bars) {
    if (x >= b.left && x <= b.right && y >= b.top && y <= bottom) return false;
  }
  return true;
}

void put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}

void put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string buildIcon() {
  // Alpha of each pixel, top row first.
  uint8_t alpha[kSize][kSize];
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      int hits = 0;
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          if (insideMark(px + (i + 0.5) / kSamples, py + (j + 0.5) / kSamples)) ++hits;
        }
      }
      alpha[py][px] =
          static_cast<uint8_t>((hits * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }

  constexpr uint32_t kPixelBytes = kSize * kSize * 4;
  constexpr uint32_t kMaskBytes = kSize * kSize / 8;
  constexpr uint32_t kImageBytes = 40 + kPixelBytes + kMaskBytes;  // 4,264
  std::string ico;
  ico.reserve(6 + 16 + kImageBytes);

  // ICONDIR: reserved, type 1 (icon), one image.
  put16(&ico, 0);
  put16(&ico, 1);
  put16(&ico, 1);
  // ICONDIRENTRY.
  ico.push_back(static_cast<char>(kSize));
  ico.push_back(static_cast<char>(kSize));
  ico.push_back(0);  // no palette
  ico.push_back(0);  // reserved
  put16(&ico, 1);    // planes
  put16(&ico, 32);   // bits per pixel
  put32(&ico, kImageBytes);
  put32(&ico, 6 + 16);
  // BITMAPINFOHEADER; the height counts the image and its mask.
  put32(&ico, 40);
  put32(&ico, kSize);
  put32(&ico, 2 * kSize);
  put16(&ico, 1);
  put16(&ico, 32);
  put32(&ico, 0);  // BI_RGB
  put32(&ico, kPixelBytes);
  put32(&ico, 8504);  // 216 dpi, as drawing programs write it
  put32(&ico, 8504);
  put32(&ico, 0);
  put32(&ico, 0);

  // Pixels, bottom row first, in blue, green, red, alpha order. The colour
  // is not premultiplied; fully transparent pixels are all zero.
  for (int row = kSize - 1; row >= 0; --row) {
    for (int px = 0; px < kSize; ++px) {
      uint8_t a = alpha[row][px];
      if (a == 0) {
        put32(&ico, 0);
      } else {
        ico.push_back(static_cast<char>(0xD9));
        ico.push_back(static_cast<char>(0x44));
        ico.push_back(static_cast<char>(0x00));
        ico.push_back(static_cast<char>(a));
      }
    }
  }
  // AND mask, same row order, leftmost pixel in the high bit: set where the
  // pixel is fully transparent, for readers that ignore the alpha channel.
  for (int row = kSize - 1; row >= 0; --row) {
    for (int byte = 0; byte < kSize / 8; ++byte) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (alpha[row][byte * 8 + bit] == 0) bits |= static_cast<uint8_t>(0x80 >> bit);
      }
      ico.push_back(static_cast<char>(bits));
    }
  }
  return ico;
}

}  // namespace

const std::string& FaviconBytes() {
  static const std::string* icon = new std::string(buildIcon());
  return *icon;
}

void favicon::ServeHTTP(const http::Request&, http::Response& rsp) const {
  rsp.Set("Content-Type", "image/x-icon");
  rsp.status = 200;
  rsp.body = body;
}

}  // namespace server
