// Little-endian field access for IPMI messages, which carry every
// multi-byte integer least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace swarm {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Reads the byte at at and the one after it, low byte first, with no bounds check, so the caller
// must make sure at + 1 is inside b. For example, {34h, 12h} gives 1234h.
inline uint16_t Le16(ByteView b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to 32 bits before it is shifted, so the top byte's shift by 24 stays
// unsigned.
inline uint32_t Le32(ByteView b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Writes low byte first, the mirror of Le16. PutLe32 does the same over four bytes.
inline void PutLe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

inline void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace swarm
