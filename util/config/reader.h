// Readers and a writer for YAML or JSON configuration files.
//
//   auto doc = config::UnmarshalLocalFile("/etc/app/config.yaml");   // Result<nlohmann::json>
//   Settings settings;
//   if (auto st = config::Unmarshal(text, settings); !st) return st;  // via from_json
//
// YAML is converted to JSON first (JSON passes through unchanged), so a record's JSON field names
// are its keys. None of these functions logs.
#pragma once

#include <chrono>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::config {

// YAML or JSON text as a JSON value.
errors::Result<nlohmann::json> Unmarshal(std::string_view data);
// Reads the stream to its end, then as Unmarshal.
errors::Result<nlohmann::json> UnmarshalReader(std::istream& in);
// Reads the whole file, then as Unmarshal.
errors::Result<nlohmann::json> UnmarshalLocalFile(const std::string& path);
// Fetches the address with ReadRemoteFile, then as Unmarshal.
errors::Result<nlohmann::json> UnmarshalRemoteFile(const std::string& url);

// Decodes YAML or JSON text into a record through its from_json. Decoding errors are returned.
template <typename T>
errors::Status Unmarshal(std::string_view data, T& target) {
  auto doc = Unmarshal(data);
  if (!doc) return errors::Fail(doc.error());
  try {
    doc->get_to(target);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail("{}", jsonread::LibraryMessage(e.what()));
  }
  return {};
}

// One HTTP GET (redirects followed, proxies from the environment). Connecting is bounded by
// http::kConnectTimeout, a server that sends nothing for `idle_timeout` fails the request,
// and a body past http::kMaxBodyBytes is refused. Returns the whole body when the status is 2xx.
// Any other status is an error naming it
// ("failed to fetch <url>: 404 Not Found"), so an error page is never taken for content;
// transport errors are returned as well. Errors show the URL with its user information redacted.
errors::Result<std::string> ReadRemoteFile(const std::string& url,
                                           std::chrono::seconds idle_timeout);
// ReadRemoteFile with http::kIdleTimeout.
errors::Result<std::string> ReadRemoteFile(const std::string& url);

// Writes `object` as YAML (keys sorted) to `path` with permission bits 0600. The text goes to a
// temporary file in the same directory that then replaces `path`, so a failed write leaves any
// earlier file untouched. The directory must exist. When `path` is a symbolic link, the file it
// leads to is written (see ResolveLinks); the link stays.
errors::Status MarshalLocalYAMLFile(const std::string& path, const nlohmann::json& object);

// As MarshalLocalYAMLFile, for text already rendered.
errors::Status WriteFileAtomically(const std::string& path, std::string_view content,
                                   unsigned mode = 0600);

// The path a chain of symbolic links at `path` leads to (relative targets taken from the
// link's own directory); `path` itself when it is no link or does not exist. A target that need
// not exist yet is fine: writing there creates it. Error: "too many levels of symbolic links"
// after 40 links (a loop).
errors::Result<std::string> ResolveLinks(const std::string& path);

}  // namespace vuvedu::config
