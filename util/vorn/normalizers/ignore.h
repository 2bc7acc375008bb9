// The ignore normaliser: removes from an object the fields that ignore-difference rules name,
// by JSON pointer (RFC 6901, as a JSON Patch "remove") and by jq path expression (the rule's
// expression E runs as "del(E)").
//
//   auto n = normalizers::NewIgnoreNormalizer(app.spec.ignore_differences, overrides, {});
//   if (!n) return Fail(n.error());
//   (*n)->Normalize(object);   // object without the ignored fields
//
// A rule applies to objects whose group and kind match its glob patterns and whose name and
// namespace equal its own (empty: any). The installation's resource overrides add one rule per
// override key for its JSON pointers and jq expressions. A patch that fails (a path the object
// lacks, a jq error, several jq outputs, a jq time-out) is skipped: the object keeps those
// fields. jq runs in worker processes (platform/jq) with a time-out per run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/pkg/diff/options.h"
#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"
#include "util/errors/errors.h"

namespace vuvedu::vorn::normalizers {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

struct IgnoreNormalizerOpts {
  // Time-out of one jq run; zero means one second.
  std::chrono::nanoseconds jq_execution_timeout{0};
};

inline constexpr std::chrono::seconds kDefaultJQExecutionTimeout{1};

// Builds the normaliser. Fails with the parser's error for a malformed JSON pointer, or with
// jq's compile error for a bad expression. Bad override keys are logged as warnings; their
// rules then have empty group and kind.
// The normaliser's NormalizeAll applies each patch to all objects in turn, running a jq patch
// over all of them at once.
errors::Result<std::shared_ptr<const engine::diff::Normalizer>> NewIgnoreNormalizer(
    const std::vector<v1alpha1::ResourceIgnoreDifferences>& ignore,
    const std::map<std::string, v1alpha1::ResourceOverride>& overrides,
    const IgnoreNormalizerOpts& opts = {});

}  // namespace vuvedu::vorn::normalizers
