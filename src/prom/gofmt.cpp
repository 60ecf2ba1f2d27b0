/*
 * Reproduces Go's text formatting of strings, floats and protobuf messages. GoQuote walks UTF-8
 * runes, copying printable ones and escaping the rest. GoFormatFloat lays out to_chars' shortest
 * digits under Go's exponent rules. CompactTextString walks a message by reflection into one line,
 * using GoFormatFloat for numbers and octal escapes for string bytes. The helpers share no state;
 * AppendCompact and AppendValue call each other for nested messages.
 */
#include "prom/gofmt.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "util/utf8.h"

namespace prom {
namespace {

// An approximation of unicode.IsPrint for non-ASCII runes: the format,
// control, separator and private-use ranges that matter in practice.
bool IsPrintRune(char32_t r) {
  // ASCII counts as printable only from 0x20 to 0x7E; above it, nothing below 0xA0 does.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

void AppendHex(std::string* out, const char* prefix, unsigned long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, v);
  out->append(buf);
}

// The string form of golang/protobuf's text marshaler: bytes outside
// printable ASCII as three-digit octal escapes.
void AppendProtoString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out->push_back(static_cast<char>(c));
        } else {
          char buf[8];
          // Always three octal digits, e.g. byte 0xE6 becomes \346, so UTF-8 text turns into one
          // escape per non-ASCII byte.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out->append(buf);
        }
    }
  }
  out->push_back('"');
}

void AppendCompact(std::string* out, const google::protobuf::Message& m);

void AppendValue(std::string* out, const google::protobuf::Message& m,
                 const google::protobuf::FieldDescriptor* f, int index) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  // Doubles and floats print NaN and infinities in lowercase (nan, inf, -inf) and every other
  // value through GoFormatFloat; an enum writes its value's name, not its number.
  switch (f->cpp_type()) {
    case FD::CPPTYPE_MESSAGE:
      out->push_back('<');
      AppendCompact(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      out->push_back('>');
      break;
    case FD::CPPTYPE_STRING:
      AppendProtoString(out, rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
      break;
    case FD::CPPTYPE_DOUBLE: {
      double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (std::isnan(v))
        out->append("nan");
      else if (std::isinf(v))
        out->append(v > 0 ? "inf" : "-inf");
      else
        out->append(GoFormatFloat(v));
      break;
    }
    case FD::CPPTYPE_FLOAT: {
      double v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      out->append(std::isnan(v)   ? "nan"
                  : std::isinf(v) ? (v > 0 ? "inf" : "-inf")
                                  : GoFormatFloat(v));
      break;
    }
    case FD::CPPTYPE_INT64:
      out->append(std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case FD::CPPTYPE_UINT64:
      out->append(std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
      break;
    case FD::CPPTYPE_INT32:
      out->append(std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      break;
    case FD::CPPTYPE_UINT32:
      out->append(std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
      break;
    case FD::CPPTYPE_BOOL:
      out->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
      break;
    case FD::CPPTYPE_ENUM:
      out->append((rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name());
      break;
  }
}

void AppendCompact(std::string* out, const google::protobuf::Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // A singular field is written only when HasField reports it set, and a repeated one once per
    // element, in descriptor order. Every entry ends in a blank, nested ones too, giving e.g.
    // gauge:<value:0 >.
    int n = f->is_repeated() ? r->FieldSize(m, f) : (r->HasField(m, f) ? 1 : 0);
    for (int k = 0; k < n; ++k) {
      out->append(f->name());
      out->push_back(':');
      AppendValue(out, m, f, k);
      out->push_back(' ');
    }
  }
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = util::DecodeRune(s, i, &r);
    // A byte that does not start a valid sequence becomes one \x escape and is skipped, so
    // decoding resumes at the next byte.
    if (n == 0) {
      AppendHex(&out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      // Printable runes are copied as their original bytes, so multibyte text like 温度 passes
      // through unchanged.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // Past the named escapes, the width follows the rune: controls below space and 0x7F get
          // two hex digits, the rest below 0x10000 four, anything higher eight.
          if (r < ' ' || r == 0x7F)
            AppendHex(&out, "\\x", r, 2);
          else if (r < 0x10000)
            AppendHex(&out, "\\u", r, 4);
          else
            AppendHex(&out, "\\U", r, 8);
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string GoFormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits come from to_chars; the layout decision
  // is Go's: exponent form when the decimal exponent is < -4 or >= 6.
  char buf[64];
  // Scientific form gives the shortest digits that round-trip; e.g. 1234567 becomes
  // "1.234567e+06", which splits below into digits "1234567" and exponent 6.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int nd = static_cast<int>(digits.size());

  // -0.0 keeps its sign: to_chars writes "-0e+00", which comes out as "-0".
  std::string out = neg ? "-" : "";
  // Exponent form writes the first digit, the rest after a point, then a signed exponent padded to
  // two digits, so 1e6 gives "1e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  // e.g. 0.0001 arrives as digits "1" with exponent -4, so dp is -3: the integer part is "0", and
  // the four fraction places k = -3..0 give "0001". For 100000 (digits "1", exponent 5) dp is 6,
  // zeros pad the integer part, and frac is negative, so no point is written.
  int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  int frac = nd - dp;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      int k = dp + i;
      out.push_back(k >= 0 && k < nd ? digits[k] : '0');
    }
  }
  return out;
}

std::string CompactTextString(const google::protobuf::Message& m) {
  std::string out;
  AppendCompact(&out, m);
  return out;
}

}  // namespace prom
