/*
 * Turns "Name: value" strings into a header map or metadata pairs. Both parsers run each entry
 * through Split, fold the case of its name and stop at the first malformed entry, so a caller gets
 * either every entry or an error, with no partial result.
 */
#include "pkg/apiclient/headers.h"

#include <cctype>

namespace vuvedu::apiclient {

namespace {

// "a:b:c" yields "a" and "b:c", and "a:" passes with an empty value.
errors::Result<std::pair<std::string, std::string>> Split(const std::string& entry) {
  auto colon = entry.find(':');
  if (colon == std::string::npos || colon == 0) {
    return errors::Fail("additional headers must be colon(:)-separated: {}", entry);
  }
  return std::make_pair(entry.substr(0, colon), entry.substr(colon + 1));
}

// Raises the first letter and each one after "-"; the unsigned char casts are needed because
// toupper and tolower are undefined for negative values.
std::string Canonical(std::string name) {
  bool upper = true;
  for (char& c : name) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return name;
}

}  // namespace

errors::Result<http::Header> ParseHeaders(const std::vector<std::string>& entries) {
  http::Header header;
  for (const auto& entry : entries) {
    auto kv = Split(entry);
    if (!kv) return std::unexpected(kv.error());
    // Folding first puts "x-foo" and "X-FOO" under one key, so their values collect in one list.
    header[Canonical(kv->first)].push_back(std::move(kv->second));
  }
  return header;
}

errors::Result<std::vector<std::pair<std::string, std::string>>> ParseGRPCHeaders(
    const std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries) {
    auto kv = Split(entry);
    if (!kv) return std::unexpected(kv.error());
    for (char& c : kv->first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(*kv));
  }
  return out;
}

}  // namespace vuvedu::apiclient
