/*
 * Builds the bytes that go before an answer's body and the fixed error replies, and tests header
 * values for comma-separated tokens. FormatHead writes the status line and copies the handler's
 * headers, skipping invalid names and those the framing writes itself. It then adds Content-Type,
 * Connection, Date and Content-Length as needed, and may clear the body of the response it is
 * given.
 */
#include "http/writer.h"

#include <chrono>

#include "util/stdlog.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace http {

namespace {

// Only HTTP token characters pass: digits, ASCII letters and the listed punctuation; an empty name
// fails.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string HttpDate() {
  return util::FormatTime(std::chrono::system_clock::now(), util::kHTTPDate, util::Zone::kUTC);
}

}  // namespace

// Example: for "keep-alive, Upgrade" and "upgrade", the second element is trimmed of blanks and
// tabs and then matches without regard to case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (util::EqualFoldASCII(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string FormatHead(Response& rsp, const HeadOptions& opts) {
  int status = rsp.status;
  if (status < 100 || status > 999) {
    util::stdlog::Print("http: invalid WriteHeader code " + std::to_string(status));
    status = 500;
  }
  // 1xx, 204 and 304 answers never carry a body or a Content-Length.
  bool body_allowed = status >= 200 && status != 204 && status != 304;

  std::string h = opts.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  h += std::to_string(status);
  h += ' ';
  std::string_view text = StatusText(status);
  // A code that StatusText does not know is still sent, with "status code" and the number as its
  // text.
  h += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  h += "\r\n";
  bool have_type = false, have_date = false;
  for (const auto& [name, value] : rsp.headers) {
    if (!ValidFieldName(name) || util::EqualFoldASCII(name, "Content-Length") ||
        util::EqualFoldASCII(name, "Transfer-Encoding") ||
        util::EqualFoldASCII(name, "Connection")) {
      continue;
    }
    have_type = have_type || util::EqualFoldASCII(name, "Content-Type");
    have_date = have_date || util::EqualFoldASCII(name, "Date");
    h += name;
    h += ": ";
    for (char c : value) h += (c == '\r' || c == '\n') ? ' ' : c;  // no header injection
    h += "\r\n";
  }
  if (!body_allowed) rsp.body.clear();
  if (!have_type && !rsp.body.empty()) h += "Content-Type: text/plain; charset=utf-8\r\n";
  // Connection is written only where it differs from the version's default: close for 1.1,
  // keep-alive for 1.0.
  if (opts.close) {
    if (opts.version >= 11) h += "Connection: close\r\n";
  } else if (opts.version < 11) {
    h += "Connection: keep-alive\r\n";
  }
  if (!have_date) h += "Date: " + HttpDate() + "\r\n";
  // A HEAD answer with an empty body gets no Content-Length; otherwise the length is measured
  // before a HEAD answer's body is cleared.
  if (body_allowed && !(opts.head_only && rsp.body.empty())) {
    h += "Content-Length: " + std::to_string(rsp.body.size()) + "\r\n";
  }
  h += "\r\n";
  if (opts.head_only) rsp.body.clear();
  return h;
}

// Example: ErrorReply("400 Bad Request") sends that status line, the two fixed headers and "400
// Bad Request" as the body, with no Content-Length, so the body ends when the connection closes.
std::string ErrorReply(std::string_view status, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  r += body.empty() ? status : body;
  return r;
}

}  // namespace http
