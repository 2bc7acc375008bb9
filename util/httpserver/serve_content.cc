/*
 * Builds an HTTP answer around content already held in memory, keeping no state between calls.
 * ServeContent settles the conditional check first, so a client whose copy is still current gets
 * its 304 before content type or range are looked at. After that it fills in the type from the
 * name and lets ParseRange choose between the whole body, one slice of it and a 416. A date that
 * does not parse is ignored rather than answered with an error.
 */
#include "util/httpserver/serve_content.h"

#include <charconv>
#include <ctime>
#include <optional>

namespace vuvedu::httpserver {

namespace {

using Clock = std::chrono::system_clock;

// Accepts just the one fixed GMT layout that HTTPDate writes. Text left over after "GMT" makes it
// fail, and timegm reads the fields as UTC whatever the local time zone is.
std::optional<std::time_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The whole text must be decimal digits: from_chars takes no sign or leading space for an unsigned
// value, stops at the first other character, and reports a value beyond 64 bits through `ec`.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Start and byte count, while the header counts to an inclusive last byte: 200-299 is held as
// {200, 100}.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// kWhole also stands for a header that is to be ignored. ParseRange writes `*out` for kOne alone.
enum class RangeResult { kWhole, kOne, kUnsatisfiable };

// A "bytes=" range header over content of `size` bytes.
RangeResult ParseRange(std::string_view header, std::uint64_t size, Range* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::kWhole;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  std::string_view a = spec.substr(0, dash);
  std::string_view b = spec.substr(dash + 1);
  // No first position means a suffix, the last n bytes: "bytes=-300" of 1000 gives {700, 300}. A
  // suffix longer than the content is cut to its size, so size - n cannot wrap.
  if (a.empty()) {
    auto suffix = Number(b);
    if (!suffix) return RangeResult::kWhole;
    if (*suffix == 0) return RangeResult::kUnsatisfiable;
    const std::uint64_t n = std::min(*suffix, size);
    *out = {size - n, n};
    return RangeResult::kOne;
  }
  auto first = Number(a);
  if (!first) return RangeResult::kWhole;
  // This also catches empty content, since any first is >= 0, and so keeps size - 1 below from
  // wrapping.
  if (*first >= size) return RangeResult::kUnsatisfiable;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto given = Number(b);
    if (!given || *given < *first) return RangeResult::kWhole;
    // An end past the content is cut to the last byte: "bytes=900-2000" of 1000 gives last = 999
    // and {900, 100}.
    last = std::min(*given, size - 1);
  }
  *out = {*first, last - *first + 1};
  return RangeResult::kOne;
}

}  // namespace

std::string HTTPDate(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string ContentTypeByName(std::string_view name) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The directory part goes first, so that a dot in it is not taken for an extension:
  // "v1.2/readme" has none.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension keeps its dot, as the table does, and is lowercased to match it: "app.min.JS"
    // looks up ".js".
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& t : kTypes) {
      if (t.ext == ext) return std::string(t.type);
    }
  }
  return "application/octet-stream";
}

void ServeContent(const Request& request, Response& response, std::string_view name,
                  Clock::time_point modified, std::string content) {
  const bool has_time = modified.time_since_epoch().count() != 0;
  if (has_time) {
    response.header["Last-Modified"] = {HTTPDate(modified)};
    const std::string since = http::HeaderGet(request.header, "If-Modified-Since");
    if (!since.empty()) {
      auto t = ParseHTTPDate(since);
      // The header carries whole seconds, so `modified` is compared in whole seconds too; with its
      // fraction it would look newer than the very date sent out for it.
      if (t && Clock::to_time_t(modified) <= *t) {
        response.status = 304;
        response.body.clear();
        return;
      }
    }
  }
  if (!response.header.contains("Content-Type")) {
    response.header["Content-Type"] = {ContentTypeByName(name)};
  }
  response.header["Accept-Ranges"] = {"bytes"};
  const std::string range = http::HeaderGet(request.header, "Range");
  Range r;
  switch (range.empty() ? RangeResult::kWhole : ParseRange(range, content.size(), &r)) {
    case RangeResult::kWhole:
      response.status = 200;
      response.body = std::move(content);
      return;
    case RangeResult::kUnsatisfiable:
      response.status = 416;
      response.header["Content-Range"] = {fmt::format("bytes */{}", content.size())};
      // The body becomes a plain error message, so the type of the content no longer fits, even
      // one the caller had set.
      response.header.erase("Content-Type");
      response.body = "invalid range: failed to overlap\n";
      return;
    case RangeResult::kOne:
      response.status = 206;
      response.header["Content-Range"] = {
          fmt::format("bytes {}-{}/{}", r.first, r.first + r.length - 1, content.size())};
      response.body = content.substr(r.first, r.length);
      return;
  }
}

}  // namespace vuvedu::httpserver
