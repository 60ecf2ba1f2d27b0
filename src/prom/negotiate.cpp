/*
 * Chooses the body format from an Accept header and the compression from Accept-Encoding.
 * ParseAccept splits media ranges and orders them by q, and Negotiate takes the first range naming
 * a served format. ParseAcceptEncoding scans tokens and qualities, and NegotiateEncoding picks
 * among three fixed offers. Each picker falls back to text or "identity", so no header makes it
 * fail.
 */
#include "prom/negotiate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "util/strings.h"

namespace prom {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Only the space character is trimmed; tabs stay in types and values.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A q value as Go's strconv.ParseFloat(s, 32) gives it to goautoneg: the
// value rounded to float32, 0 when the text does not read, an infinity when
// it is out of range.
double ParseQ(std::string_view s) {
  // When util::ParseFloat refuses the text, strtod decides: a read that consumes the whole text
  // and comes out infinite keeps that infinity, and anything else is 0, so "q=abc" ranks below
  // "q=0.01".
  std::optional<double> v = util::ParseFloat(s);
  if (!v) {
    std::string text(s);
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isinf(d)) return d;
    return 0;
  }
  if (std::isnan(*v) || std::isinf(*v)) return *v;
  // A finite value past the float range, such as 1e39, becomes an infinity of its sign. Otherwise
  // rounding through float keeps float32 precision, so 0.9 becomes 0.89999997615814209.
  if (std::fabs(*v) > std::numeric_limits<float>::max()) return *v > 0 ? HUGE_VAL : -HUGE_VAL;
  return static_cast<double>(static_cast<float>(*v));
}

// Sort key for q: a NaN q (Go reads "q=nan") ranks below every number.
double QKey(double q) { return std::isnan(q) ? -HUGE_VAL : q; }

// Tokens are the bytes 33 to 126 outside the separator list, plus '/'. A control byte, a blank or
// a byte above 126 ends a token, so "\xff, gzip" yields no token at all.
bool IsTokenOrSlash(unsigned char c) {
  if (c == '/') return true;
  if (c <= 31 || c >= 127) return false;
  return std::strchr(" \t\"(),/:;<=>?@[]\\{}", c) == nullptr;
}

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// gddo's expectQuality: "0" or "1", then an optional fraction; -1 when
// neither leads.
double ExpectQuality(std::string_view s, std::string_view* rest) {
  double q;
  if (s.empty()) {
    *rest = s;
    return -1;
  }
  // Only a leading 0 or 1 starts a quality; "2" or "x" gives -1, and ParseAcceptEncoding stops
  // there.
  if (s[0] == '0') {
    q = 0;
  } else if (s[0] == '1') {
    q = 1;
  } else {
    *rest = "";
    return -1;
  }
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') {
    *rest = s;
    return q;
  }
  s.remove_prefix(1);
  size_t i = 0;
  unsigned long long n = 0, d = 1;
  // Digits add up as n over d: "0.25" gives 25/100, and "1.5" gives 1.5 because nothing caps the
  // result at 1. Once d reaches 10^18, further digits are read past but ignored, so n and d never
  // overflow.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (d < 1000000000000000000ULL) {
      n = n * 10 + static_cast<unsigned>(s[i] - '0');
      d *= 10;
    }
  }
  *rest = s.substr(i);
  return q + static_cast<double>(n) / static_cast<double>(d);
}

}  // namespace

std::string_view ContentType(Format f) {
  switch (f) {
    case Format::kProtoDelim:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompact:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::kText:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::vector<AcceptRange> ParseAccept(std::string_view header) {
  std::vector<AcceptRange> out;
  for (const std::string& rawPart : util::Split(header, ",")) {
    std::string_view part = TrimBlanks(rawPart);
    std::vector<std::string> mrp = util::Split(part, ";");
    std::vector<std::string> sp = util::Split(mrp[0], "/");
    AcceptRange a;
    a.type = std::string(TrimBlanks(sp[0]));
    if (sp.size() == 1 && a.type == "*") {
      a.subtype = "*";
    } else if (sp.size() == 2) {
      a.subtype = std::string(TrimBlanks(sp[1]));
    } else {
      continue;
    }
    // Parameters without "=" are skipped, and a repeated name, q included, keeps its last value.
    for (size_t i = 1; i < mrp.size(); ++i) {
      std::string_view param = mrp[i];
      size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string token(TrimBlanks(param.substr(0, eq)));
      std::string_view value = param.substr(eq + 1);
      if (token == "q")
        a.q = ParseQ(value);
      else
        a.params[token] = std::string(TrimBlanks(value));
    }
    out.push_back(std::move(a));
  }
  // Equal q keeps the written order, so "text/plain,application/vnd.google.protobuf;…" picks text.
  // QKey maps NaN to -inf because NaN compares false both ways and would break the ordering the
  // sort needs.
  std::stable_sort(out.begin(), out.end(), [](const AcceptRange& x, const AcceptRange& y) {
    return QKey(x.q) > QKey(y.q);
  });
  return out;
}

Format Negotiate(std::string_view accept) {
  for (const AcceptRange& ac : ParseAccept(accept)) {
    auto param = [&](const char* key) -> std::string {
      auto it = ac.params.find(key);
      return it == ac.params.end() ? std::string() : it->second;
    };
    if (ac.type + "/" + ac.subtype == kProtoType && param("proto") == kProtoProtocol) {
      std::string enc = param("encoding");
      if (enc == "delimited") return Format::kProtoDelim;
      if (enc == "text") return Format::kProtoText;
      if (enc == "compact-text") return Format::kProtoCompact;
    }
    std::string ver = param("version");
    if (ac.type == "text" && ac.subtype == "plain" && (ver == "0.0.4" || ver.empty()))
      return Format::kText;
  }
  return Format::kText;
}

std::vector<EncodingChoice> ParseAcceptEncoding(std::string_view header) {
  std::vector<EncodingChoice> choices;
  // The HTTP layer hands header values over without their outer white space.
  std::string_view s = util::TrimSpace(header);
  // Any deviation, such as "gzip;level=9", an unreadable q or a missing comma, ends the loop. The
  // choices read so far are kept, but not the one being read.
  for (;;) {
    size_t i = 0;
    while (i < s.size() && IsTokenOrSlash(static_cast<unsigned char>(s[i]))) ++i;
    EncodingChoice choice;
    choice.value = std::string(s.substr(0, i));
    s = s.substr(i);
    if (choice.value.empty()) break;
    s = SkipSpace(s);
    if (!s.empty() && s[0] == ';') {
      s = SkipSpace(s.substr(1));
      if (s.substr(0, 2) != "q=") break;
      choice.q = ExpectQuality(s.substr(2), &s);
      if (choice.q < 0) break;
    }
    choices.push_back(std::move(choice));
    s = SkipSpace(s);
    if (s.empty() || s[0] != ',') break;
    s = SkipSpace(s.substr(1));
  }
  return choices;
}

std::string NegotiateEncoding(std::string_view acceptEncoding) {
  static const char* const kOffers[] = {"identity", "gzip", "zstd"};
  std::string best = "identity";
  double bestQ = -1;
  std::vector<EncodingChoice> choices = ParseAcceptEncoding(acceptEncoding);
  for (const char* offer : kOffers) {
    for (const EncodingChoice& choice : choices) {
      // Only a strictly higher q replaces the best, so a tie goes to the earlier offer. "*" alone
      // gives "identity" at q 1, which no later offer can beat; "gzip;q=0.5, zstd" ends at zstd.
      if (choice.q > bestQ && (choice.value == "*" || choice.value == offer)) {
        bestQ = choice.q;
        best = offer;
      }
    }
  }
  // A best match of q=0 excludes every offer; the handler then falls back to
  // sending the body uncompressed.
  if (bestQ == 0) best = "identity";
  return best;
}

}  // namespace prom
