/*
 * Turns gathered MetricFamily lists into exposition bodies and compresses them. Encode picks one
 * of four encoders by Format. The text encoder runs prometheus-cpp's TextSerializer with help
 * texts escaped beforehand and NaN respelled afterwards. The three protobuf forms first convert
 * each family with ToProto into the client model's message. Gzip and Zstd work on any byte string,
 * and each replaces the contents of `out` with one complete stream.
 */
#include "prom/encode.h"

#include <google/protobuf/text_format.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <sstream>

namespace prom {
namespace {

// The text format escapes a help text's backslashes and line feeds; the
// serializer writes help texts as they are, so a line feed in one would
// break the page.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\')
      out.append("\\\\");
    else if (c == '\n')
      out.append("\\n");
    else
      out.push_back(c);
  }
  return out;
}

// Base-128 varint, low seven bits first, with the high bit marking that more bytes follow; e.g.
// 300 becomes 0xAC 0x02, and values below 128 take a single byte.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The serializer spells a NaN sample "Nan". Prometheus reads it either way,
// but people and tools grep for the usual "NaN". A sample line is
// `name{labels} value [timestamp]`; label values cannot hold a line feed,
// so the value is the last or next-to-last blank-separated token.
void FixNaNSpelling(std::string* text) {
  std::string out;
  out.reserve(text->size());
  size_t pos = 0;
  while (pos < text->size()) {
    size_t eol = text->find('\n', pos);
    if (eol == std::string::npos) eol = text->size();
    std::string line = text->substr(pos, eol - pos);
    // Comment lines such as # HELP and # TYPE are copied untouched, so a help text ending in "
    // Nan" keeps its spelling.
    if (!line.empty() && line[0] != '#') {
      size_t last = line.rfind(' ');
      if (last != std::string::npos && line.compare(last + 1, std::string::npos, "Nan") == 0) {
        line.replace(last + 1, 3, "NaN");
      } else if (last != std::string::npos && last > 0) {
        size_t prev = line.rfind(' ', last - 1);
        bool stamp = last + 1 < line.size() &&
                     line.find_first_not_of("-0123456789", last + 1) == std::string::npos;
        if (stamp && prev != std::string::npos &&
            line.compare(prev + 1, last - prev - 1, "Nan") == 0)
          line.replace(prev + 1, 3, "NaN");
      }
    }
    out += line;
    // A line feed is added back only where one was found, so the text keeps or lacks its final
    // line feed as it came in.
    if (eol < text->size()) out += '\n';
    pos = eol + 1;
  }
  *text = std::move(out);
}

}  // namespace

dto::Metric ToProto(const prometheus::ClientMetric& m, MetricType type) {
  dto::Metric out;
  for (const auto& l : m.label) {
    dto::LabelPair* lp = out.add_label();
    lp->set_name(l.name);
    lp->set_value(l.value);
  }
  switch (type) {
    case MetricType::Counter:
      out.mutable_counter()->set_value(m.counter.value);
      break;
    case MetricType::Gauge:
      out.mutable_gauge()->set_value(m.gauge.value);
      break;
    case MetricType::Untyped:
      out.mutable_untyped()->set_value(m.untyped.value);
      break;
    case MetricType::Summary: {
      dto::Summary* s = out.mutable_summary();
      s->set_sample_count(m.summary.sample_count);
      s->set_sample_sum(m.summary.sample_sum);
      for (const auto& q : m.summary.quantile) {
        dto::Quantile* dq = s->add_quantile();
        dq->set_quantile(q.quantile);
        dq->set_value(q.value);
      }
      break;
    }
    case MetricType::Histogram: {
      dto::Histogram* h = out.mutable_histogram();
      h->set_sample_count(m.histogram.sample_count);
      h->set_sample_sum(m.histogram.sample_sum);
      for (const auto& b : m.histogram.bucket) {
        // The +Inf bucket equals the sample count; readers add it themselves.
        if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;
        dto::Bucket* db = h->add_bucket();
        db->set_cumulative_count(b.cumulative_count);
        db->set_upper_bound(b.upper_bound);
      }
      break;
    }
  }
  if (m.timestamp_ms != 0) out.set_timestamp_ms(m.timestamp_ms);
  return out;
}

dto::MetricFamily ToProto(const MetricFamily& f) {
  dto::MetricFamily out;
  out.set_name(f.name);
  out.set_help(f.help);
  switch (f.type) {
    case MetricType::Counter:
      out.set_type(dto::COUNTER);
      break;
    case MetricType::Gauge:
      out.set_type(dto::GAUGE);
      break;
    case MetricType::Summary:
      out.set_type(dto::SUMMARY);
      break;
    case MetricType::Untyped:
      out.set_type(dto::UNTYPED);
      break;
    case MetricType::Histogram:
      out.set_type(dto::HISTOGRAM);
      break;
  }
  for (const auto& m : f.metric) *out.add_metric() = ToProto(m, f.type);
  return out;
}

std::string EncodeText(const std::vector<MetricFamily>& families) {
  // Works on a copy so the caller's families keep their raw help texts, which the protobuf
  // encoders send unescaped.
  std::vector<MetricFamily> escaped = families;
  for (auto& f : escaped) f.help = EscapeHelp(f.help);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, escaped);
  std::string text = out.str();
  FixNaNSpelling(&text);
  return text;
}

std::string EncodeDelimited(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    dto::MetricFamily mf = ToProto(f);
    // The prefix is the message's serialized size, written just before AppendToString adds exactly
    // that many bytes.
    AppendVarint(&out, mf.ByteSizeLong());
    mf.AppendToString(&out);
  }
  return out;
}

std::string EncodeProtoText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    std::string one;
    google::protobuf::TextFormat::PrintToString(ToProto(f), &one);
    out += one;
    out += '\n';
  }
  return out;
}

std::string EncodeProtoCompact(const std::vector<MetricFamily>& families) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  for (const auto& f : families) {
    std::string one;
    printer.PrintToString(ToProto(f), &one);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    out += one;
    out += '\n';
  }
  return out;
}

// Each protobuf format returns inside the switch; kText, and any value the switch does not list,
// fall through to the text encoder.
std::string Encode(Format f, const std::vector<MetricFamily>& families) {
  switch (f) {
    case Format::kProtoDelim:
      return EncodeDelimited(families);
    case Format::kProtoText:
      return EncodeProtoText(families);
    case Format::kProtoCompact:
      return EncodeProtoCompact(families);
    case Format::kText:
      break;
  }
  return EncodeText(families);
}

util::Error Gzip(std::string_view in, std::string* out) {
  // windowBits 15 + 16 asks zlib for the gzip wrapper instead of a zlib header.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return util::Error::New("gzip: cannot initialise the compressor");
  out->clear();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // With Z_FINISH each call fills at most the 16 KiB buffer. The loop drains every pass into
    // `out` until deflate reports the end of the stream, so an empty input still yields a complete
    // stream.
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return util::Error::New("gzip: compression failed");
    }
    out->append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return {};
}

util::Error Zstd(std::string_view in, std::string* out) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return util::Error::New("zstd: cannot create the compressor");
  out->clear();
  // If setting the level fails, no compression runs and rc carries that error to the check made
  // after the context is freed.
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  if (!ZSTD_isError(rc)) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char buf[16384];
    do {
      ZSTD_outBuffer output{buf, sizeof buf, 0};
      // With ZSTD_e_end the result is the number of bytes still to flush; 0 means the frame is
      // complete, which ends the loop.
      rc = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
      if (ZSTD_isError(rc)) break;
      out->append(buf, output.pos);
    } while (rc != 0);
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(rc)) return util::Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
  return {};
}

}  // namespace prom
