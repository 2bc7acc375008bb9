// Serving a file's bytes as HTTP serves files: its content type from its name, its
// modification time for conditional requests, and byte ranges.
//
//   httpserver::ServeContent(request, response, "index.html", modified, page);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/httpserver/httpserver.h"

namespace vuvedu::httpserver {

// `t` as HTTP writes dates in headers, in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// The content type of a file by its extension ("text/html; charset=utf-8" for "x.html"), or
// "application/octet-stream" for one that is not known.
std::string ContentTypeByName(std::string_view name);

// Answers `request` with `content`, named `name`:
// - "Content-Type" from the name unless the response has one, "Accept-Ranges: bytes", and
//   "Last-Modified" when `modified` is not the epoch;
// - 304 without a body when "If-Modified-Since" is not before `modified` (whole seconds);
// - a single range of "Range: bytes=..." (first-last, first-, -suffix) as 206 with
//   "Content-Range"; a range that starts past the end answers 416; several ranges, or a
//   header that does not parse, get the whole content.
void ServeContent(const Request& request, Response& response, std::string_view name,
                  std::chrono::system_clock::time_point modified, std::string content);

}  // namespace vuvedu::httpserver
