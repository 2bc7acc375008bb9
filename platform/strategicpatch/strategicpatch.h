// Strategic merge patches: the patch format of Kubernetes client-side apply for built-in kinds.
// Like a JSON merge patch, but lists whose field carries the "merge" patch strategy are merged
// item by item (maps by their merge key, primitives by value) instead of replaced, and a patch
// may carry directives:
//
//   {"$patch": "replace"}                  in a map: the map is replaced by the patch's map
//   {"$patch": "delete"}                   in a map: the map is removed
//   [{"name": "a", "$patch": "delete"}]    in a merged list: the item keyed "a" is removed
//   [{"$patch": "replace"}, ...]           in a list: the list is replaced by the other items
//   "$retainKeys": ["a", "b"]              in a map: keys not listed are removed
//   "$setElementOrder/f": [...]            beside list f: the order of the merged items
//   "$deleteFromPrimitiveList/f": [...]    beside list f: values removed from a primitive list
//
// Where a field's strategy and merge key come from is a `PatchMeta`: the OpenAPI definitions
// of the built-in kinds (see engine/pkg/utils/kube/scheme), or none (every list atomic).
//
//   auto meta = strategicpatch::PatchMeta::FromOpenAPI(doc, "io.k8s.api.apps.v1.Deployment");
//   auto patch = strategicpatch::CreateTwoWayMergePatch(old_obj, new_obj, *meta);
//   auto result = strategicpatch::StrategicMergePatch(live, *patch, *meta);
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::strategicpatch {

struct FieldMeta;

// The patch metadata of one value: for each field of a map, its patch strategies, its merge
// key and the metadata of its value (of its items, for a list). A default-constructed
// metadata knows no field: maps merge, lists are replaced whole (a JSON merge patch).
class PatchMeta {
 public:
  PatchMeta() = default;

  // The metadata of the OpenAPI v2 definition `definition` of `document` (its `definitions`
  // map); none when the document has no such definition. The document is kept alive.
  static std::optional<PatchMeta> FromOpenAPI(std::shared_ptr<const nlohmann::json> document,
                                              std::string_view definition);

  // The metadata of field `name` of this map (no strategy and no metadata when unknown).
  FieldMeta LookupField(std::string_view name) const;

  // True when this metadata has a schema behind it.
  bool known() const { return schema_ != nullptr; }

 private:
  PatchMeta(std::shared_ptr<const nlohmann::json> document, const nlohmann::json* schema);
  std::shared_ptr<const nlohmann::json> document_;
  const nlohmann::json* schema_ = nullptr;
};

struct FieldMeta {
  // From the field's patch strategy ("merge", "retainKeys", "replace", or a comma list).
  bool merge = false;
  bool retain_keys = false;
  // The key identifying the items of a merged list of maps; empty for primitive items.
  std::string merge_key;
  // The metadata of the field's value, or of its items for a list.
  PatchMeta value;
};

// The patch that turns `original` into `modified` (both JSON objects), with directives where
// the metadata asks for them ($setElementOrder for merged lists, $retainKeys for fields with
// that strategy, $patch: delete for removed items of merged lists of maps,
// $deleteFromPrimitiveList for removed values of merged primitive lists). "{}" when equal.
errors::Result<nlohmann::json> CreateTwoWayMergePatch(const nlohmann::json& original,
                                                      const nlohmann::json& modified,
                                                      const PatchMeta& meta);

// The patch a client-side apply sends: it changes `current` (the live object) to match
// `modified` (the new config) where they differ, and deletes what `original` (the config as
// last applied) had and `modified` no longer has; fields that only `current` has stay. With
// `overwrite` false, a change of `current` since `original` that the patch would overwrite is
// an error ("conflict: ..."); with true the config wins.
errors::Result<nlohmann::json> CreateThreeWayMergePatch(const nlohmann::json& original,
                                                        const nlohmann::json& modified,
                                                        const nlohmann::json& current,
                                                        const PatchMeta& meta,
                                                        bool overwrite = true);

// Applies a strategic merge patch to `original` (a JSON object), as kubectl merges one locally:
// a merged list takes its deletions first, then its other items; an item new to a list the
// object has, and a list replaced whole, are stored as the patch writes them, directives and
// nulls included; a value the object lacks is stored without its nulls and without the maps
// that hold "$patch"; a list of values holds each value once. Errors for malformed directives
// ("invalid patch: ..." style messages) or values of the wrong shape.
errors::Result<nlohmann::json> StrategicMergePatch(const nlohmann::json& original,
                                                   const nlohmann::json& patch,
                                                   const PatchMeta& meta);

// The same on JSON texts; the result is compact JSON with keys in ascending order.
errors::Result<std::string> StrategicMergePatchText(std::string_view original,
                                                    std::string_view patch, const PatchMeta& meta);

}  // namespace vuvedu::strategicpatch
