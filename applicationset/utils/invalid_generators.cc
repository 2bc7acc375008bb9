/*
 * Refuses an application set that has generator entries with no known section filled in.
 * CheckInvalidGenerators finds such entries by position, then looks up the same position in the
 * last-applied annotation to learn the key written there. That lookup is best effort: its failure
 * costs the name in the message, but the set is still refused.
 */
#include "applicationset/utils/invalid_generators.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::utils {

namespace v1alpha1 = application::v1alpha1;
namespace cx = codec::internal;
using nlohmann::json;

namespace {

// True when every section of the entry, the selector included, is absent.
bool Unrecognized(const v1alpha1::ApplicationSetGenerator& entry) {
  // Walks the codec table instead of naming the sections, so a section added to the table as an
  // optional field is covered without a change here.
  for (const auto& section : v1alpha1::ApplicationSetGenerator::CodecTable().fields()) {
    if (section.type->kind == cx::Kind::kOptional && section.type->has(section.Member(&entry)))
      return false;
  }
  return true;
}

// The kind the last-applied annotation gives the entry at `index`, if it gives one.
std::optional<std::string> KindFromAnnotation(const v1alpha1::ApplicationSet& appset,
                                              std::size_t index) {
  auto annotation = appset.metadata.annotations.find(std::string(kLastAppliedConfigAnnotation));
  std::string_view text;
  if (annotation != appset.metadata.annotations.end()) text = annotation->second;
  auto doc = jsonread::Parse(text);
  if (!doc) {
    log::Warnf("could not unmarshal kubectl.kubernetes.io/last-applied-configuration: %+v", text);
    return std::nullopt;
  }
  const json* spec = jsonread::Find(*doc, "spec");
  if (!spec || !spec->is_object()) {
    log::Warn(
        "could not get spec from kubectl.kubernetes.io/last-applied-configuration annotation");
    return std::nullopt;
  }
  const json* generators = jsonread::Find(*spec, "generators");
  if (!generators || !generators->is_array()) {
    log::Warn(
        "could not get generators from kubectl.kubernetes.io/last-applied-configuration "
        "annotation");
    return std::nullopt;
  }
  // The annotation can hold a shorter list than the spec: index 2 with two entries ends here.
  if (index >= generators->size()) {
    log::Warnf(
        "index %d out of range %d for generator in "
        "kubectl.kubernetes.io/last-applied-configuration",
        index, generators->size());
    return std::nullopt;
  }
  const json& generator = (*generators)[index];
  if (!generator.is_object()) {
    log::Warn(
        "could not get generator from kubectl.kubernetes.io/last-applied-configuration annotation");
    return std::nullopt;
  }
  if (generator.empty()) return std::nullopt;
  // nlohmann::json keeps object keys sorted, so {"foo": ..., "bar": ...} yields "bar", not the key
  // written first.
  return generator.begin().key();
}

}  // namespace

errors::Status CheckInvalidGenerators(const v1alpha1::ApplicationSet& appset) {
  std::vector<std::string> names;
  bool unrecognized = false;
  for (std::size_t i = 0; i < appset.spec.generators.size(); ++i) {
    // Recognized entries are skipped before the annotation is read, so a valid set causes none of
    // its warnings.
    if (!Unrecognized(appset.spec.generators[i])) continue;
    unrecognized = true;
    if (auto kind = KindFromAnnotation(appset, i)) names.push_back(std::move(*kind));
  }
  std::string message;
  if (!names.empty()) {
    // Sorting makes the text independent of the generators' order: "foo" and "bar" are listed as
    // "bar, foo".
    std::sort(names.begin(), names.end());
    message = gofmt::Sprintf("ApplicationSet %s contains unrecognized generators: %s",
                             appset.metadata.name, fmt::format("{}", fmt::join(names, ", ")));
  } else if (unrecognized) {
    // Reached when no entry could be named; if at least one could, the unnamed ones are left out
    // of the message above.
    message =
        gofmt::Sprintf("ApplicationSet %s contains unrecognized generators", appset.metadata.name);
  } else {
    return {};
  }
  log::Warn(message);
  return errors::Fail(errors::Error(message));
}

}  // namespace vuvedu::applicationset::utils
