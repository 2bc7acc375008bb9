/*
 * Turns a file or http(s) URL holding a stream of YAML or JSON documents into ApplicationSet
 * records. Read fetches the text, splits it into documents and decodes them one by one, wrapping
 * each kind of failure in its own message; ConstructApplicationSet adds the name of the file. The
 * first failure ends the work, so callers get either the full list or an error.
 */
#include "cmd/util/applicationset.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kube.h"
#include "pkg/codec/codec.h"
#include "util/config/reader.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"

namespace vuvedu::cmd::util {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

bool IsRemote(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(text.substr(0, colon));
  // std::tolower is undefined for negative values other than EOF, so the characters are taken as
  // unsigned char.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

// The documents of a YAML stream, or of a stream of JSON values one after another, read as the
// Kubernetes client reads manifests.
errors::Result<std::vector<nlohmann::json>> SplitDocuments(std::string_view text) {
  std::vector<nlohmann::json> docs;
  // Documents collected before a syntax error are dropped with the local list, as only the error
  // is returned.
  if (auto err = engine::kube::ForEachYAMLDocument(
          text, [&](nlohmann::json&& doc) { docs.push_back(std::move(doc)); })) {
    return std::unexpected(*err);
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
