/*
 * Turns the elements written in a list entry into parameter sets, without using the cluster
 * client. GenerateParams passes each raw element through ElementParams, which applies the rules of
 * the current mode, and then appends the maps decoded from the YAML text. The first error ends the
 * run and discards the sets gathered so far. The generator holds no state, so one instance can
 * serve many entries.
 */
#include "applicationset/generators/list.h"

#include <nlohmann/json.hpp>

#include "applicationset/utils/json_values.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

namespace {

// Built once, on first use, and shared by later failures.
const errors::Error& ErrNotAMap() {
  static const errors::Error kErr("the element is not a map");
  return kErr;
}

// One element of `elements` as its parameter set.
errors::Result<json> ElementParams(const codec::RawJSON& raw, bool go_template) {
  auto element = utils::DecodeJSON(raw);
  // Replacing the result with an error lets a wrong type and a decoding failure share the wrapping
  // below.
  if (element && !element->is_object()) element = errors::Fail(ErrNotAMap());
  if (!element)
    return errors::Fail(gofmt::Errorf("error unmarshling list element %w", element.error()));
  if (go_template) return std::move(*element);
  // Reached in flat mode only; text-template mode has already returned an empty object as it is.
  if (element->empty()) return json();
  json params = json::object();
  for (auto it = element->begin(); it != element->end(); ++it) {
    if (it.key() == "values") {
      if (!it->is_object()) return errors::Fail("error parsing values map");
      for (auto value = it->begin(); value != it->end(); ++value) {
        if (!value->is_string()) return errors::Fail("error parsing value as string");
        // {"values": {"a": "x"}} becomes "values.a": "x". Keys are visited in sorted order, so a
        // literal "values.a" key comes after "values" and overwrites it.
        params["values." + value.key()] = std::move(*value);
      }
      continue;
    }
    if (!it->is_string()) return errors::Fail("error parsing value as string");
    params[it.key()] = std::move(*it);
  }
  return params;
}

class ListGenerator final : public Generator {
 public:
  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator* entry,
                                                   const v1alpha1::ApplicationSet& appset,
                                                   const kube::DynamicClient*) const override {
    if (entry == nullptr || !entry->list) return errors::Fail(ErrEmptyAppSetGenerator());
    const v1alpha1::ListGenerator& list = *entry->list;
    std::vector<json> out;
    out.reserve(list.elements.size());
    for (const auto& raw : list.elements) {
      auto params = ElementParams(raw, appset.spec.go_template);
      if (!params) return errors::Fail(params.error());
      out.push_back(std::move(*params));
    }
    if (!list.elements_yaml.empty()) {
      auto decoded = utils::DecodeYAML(list.elements_yaml);
      // Null is let through and adds no sets; other values that are not lists become errors.
      if (decoded && !decoded->is_array() && !decoded->is_null())
        decoded = errors::Fail(errors::Error("the elements are not a list"));
      if (decoded && decoded->is_array()) {
        // The items are checked before one is appended, and the break is needed because decoded no
        // longer holds the list being iterated.
        for (const auto& item : *decoded) {
          if (!item.is_object()) {
            decoded = errors::Fail(errors::Error("an element is not a map"));
            break;
          }
        }
      }
      if (!decoded) {
        return errors::Fail(
            gofmt::Errorf("error unmarshling decoded ElementsYaml %w", decoded.error()));
      }
      if (decoded->is_array()) {
        // These maps are added as decoded, in both modes: the text-only rule and the "values."
        // renaming do not apply to them.
        for (auto& item : *decoded) out.push_back(std::move(item));
      }
    }
    return out;
  }

  duration::Duration GetRequeueAfter(const v1alpha1::ApplicationSetGenerator&) const override {
    return duration::Duration(0);
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // Points into the entry, so it is valid only as long as the entry is.
    return entry.list ? &entry.list->template_ : nullptr;
  }
};

}  // namespace

GeneratorPtr NewListGenerator() { return std::make_shared<ListGenerator>(); }

}  // namespace vuvedu::applicationset::generators
