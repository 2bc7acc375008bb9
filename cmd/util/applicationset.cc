#include "cmd/util/applicationset.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/codec/codec.h"
#include "util/config/reader.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/yaml/yaml.h"

namespace vuvedu::cmd::util {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

bool IsRemote(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(text.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

// The documents of a YAML stream, or of a stream of JSON values one after another.
errors::Result<std::vector<nlohmann::json>> SplitDocuments(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return yaml::ParseYAMLDocuments(text);
  std::vector<nlohmann::json> docs;
  std::istringstream in(text);
  while ((in >> std::ws).peek() != std::char_traits<char>::eof()) {
    try {
      nlohmann::json doc;
      in >> doc;
      if (!doc.is_null()) docs.push_back(std::move(doc));
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(gofmt::Errorf("failed to unmarshal manifest: %s", e.what()));
    }
  }
  return docs;
}

errors::Result<std::vector<v1alpha1::ApplicationSet>> Read(const std::string& file_or_url) {
  auto payload = IsRemote(file_or_url) ? config::ReadRemoteFile(file_or_url)
                                       : io::ReadFile(file_or_url);
  if (!payload) {
    return std::unexpected(gofmt::Errorf("error reading file payload: %w", payload.error()));
  }
  auto docs = SplitDocuments(*payload);
  if (!docs) {
    return std::unexpected(gofmt::Errorf("error splitting YAML to string: %w", docs.error()));
  }
  std::vector<v1alpha1::ApplicationSet> sets;
  for (const auto& doc : *docs) {
    if (doc.is_null()) continue;
    auto set = codec::FromJSONValue<v1alpha1::ApplicationSet>(doc);
    if (!set) return std::unexpected(gofmt::Errorf("error unmarshalling appset: %w", set.error()));
    sets.push_back(std::move(*set));
  }
  return sets;
}

}  // namespace

errors::Result<std::vector<v1alpha1::ApplicationSet>> ConstructApplicationSet(
    const std::string& file_or_url) {
  if (file_or_url.empty()) return std::vector<v1alpha1::ApplicationSet>{};
  auto sets = Read(file_or_url);
  if (!sets) {
    return std::unexpected(gofmt::Errorf("error reading applicationset from file %s: %w",
                                         file_or_url, sets.error()));
  }
  return sets;
}

}  // namespace vuvedu::cmd::util
