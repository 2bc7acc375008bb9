/*
 * Removes from a live and a config document the fields that a listed manager owns and on which the
 * two sides differ. Both documents are converted to typed values and compared once; each matching
 * managedFields entry is then intersected with that comparison, and the overlap is cut from both
 * typed values. The JSON handed back comes from those typed values only if something was cut,
 * otherwise from plain copies of the inputs.
 */
#include "util/vorn/managedfields/managedfields.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::vorn::managedfields {
namespace {

using nlohmann::json;
namespace typed = ::vuvedu::smd::typed;
namespace fieldpath = ::vuvedu::smd::fieldpath;

// live and config are replaced as entries are processed, while comparison keeps describing the
// pair as it was before the first removal.
struct TypedResults {
  typed::TypedValue live;
  typed::TypedValue config;
  typed::Comparison comparison;
};

// Both sides are converted with the same type before they are compared. Live goes first, so its
// error is the one reported when both would fail.
errors::Result<TypedResults> NewTypedResults(const json& live, const json& config,
                                             const typed::ParseableType& type) {
  typed::ParseableType pt = type.IsValid() ? type : typed::DeducedParseableType();
  auto typed_live = pt.FromUnstructured(live);
  if (!typed_live) return errors::Fail(errors::Wrap(typed_live.error(), "error creating typedLive"));
  auto typed_config = pt.FromUnstructured(config);
  if (!typed_config) {
    return errors::Fail(errors::Wrap(typed_config.error(), "error creating typedConfig"));
  }
  // Has to run before the return below moves both typed values away.
  typed::Comparison comparison = typed_live->Compare(*typed_config);
  return TypedResults{std::move(*typed_live), std::move(*typed_config), std::move(comparison)};
}

}  // namespace

errors::Result<std::pair<std::optional<json>, std::optional<json>>> Normalize(
    const json* live, const json* config, const std::vector<std::string>& trusted_managers,
    const typed::ParseableType& type) {
  if (trusted_managers.empty() || live == nullptr || config == nullptr) {
    return std::pair<std::optional<json>, std::optional<json>>{};
  }
  json live_copy = *live;
  json config_copy = *config;
  auto results = NewTypedResults(live_copy, config_copy, type);
  if (!results) {
    log::Debugf("error building typed results: %v", results.error().message());
    return std::pair{std::optional<json>(std::move(live_copy)),
                     std::optional<json>(std::move(config_copy))};
  }
  bool normalized = false;
  const json* entries = nullptr;
  if (auto md = live_copy.find("metadata"); md != live_copy.end() && md->is_object()) {
    if (auto mf = md->find("managedFields"); mf != md->end() && mf->is_array()) entries = &*mf;
  }
  // entries stays null without a managedFields array, which skips the loop. It points into
  // live_copy, so that copy must not be changed or moved until the loop ends.
  for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
    const json& entry = (*entries)[i];
    if (!entry.is_object()) continue;
    std::string manager = jsonread::String(entry, "manager");
    if (std::find(trusted_managers.begin(), trusted_managers.end(), manager) ==
        trusted_managers.end()) {
      continue;
    }
    auto fields = entry.find("fieldsV1");
    auto set = fieldpath::Set::FromFieldsV1(fields != entry.end() ? fields->dump() : "{}");
    if (!set) {
      return errors::Fail(errors::Wrap(set.error(), "error normalizing manager {}", manager));
    }
    // If hpa owns replicas and paused but only replicas differs (5 against 2), the overlap is
    // replicas alone and paused survives.
    fieldpath::Set owned_and_changed = set->Intersection(results->comparison.modified);
    if (owned_and_changed.Empty()) continue;
    results->live = results->live.RemoveItems(owned_and_changed);
    results->config = results->config.RemoveItems(owned_and_changed);
    normalized = true;
  }
  if (!normalized) {
    return std::pair{std::optional<json>(std::move(live_copy)),
                     std::optional<json>(std::move(config_copy))};
  }
  // The shape is checked only on this path; the unchanged copies above are returned without it.
  const json& new_live = results->live.value();
  if (!new_live.is_object()) {
    return errors::Fail("error converting live typedValue: expected map got {}",
                        new_live.type_name());
  }
  const json& new_config = results->config.value();
  if (!new_config.is_object()) {
    return errors::Fail("error converting config typedValue: expected map got {}",
                        new_config.type_name());
  }
  return std::pair{std::optional<json>(new_live), std::optional<json>(new_config)};
}

}  // namespace vuvedu::vorn::managedfields
