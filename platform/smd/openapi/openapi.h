// Structured-merge types from an OpenAPI v2 document, and the parser that finds the type of a
// group/version/kind.
//
//   auto models = openapi::Models::FromDocument(document);   // its "definitions"
//   auto parser = openapi::GvkParser::New(*models);
//   typed::ParseableType t = parser->Type({"apps", "v1", "Deployment"});
//
// Each definition becomes a named type of the same name. Objects become maps of their
// properties (`additionalProperties` gives the type of other keys, `x-kubernetes-map-type`
// "atomic" makes the map one field); arrays become lists: `x-kubernetes-list-type` "map" keyed
// by `x-kubernetes-list-map-keys`, "set" keyed by value, "atomic" whole; without a list type, a
// `x-kubernetes-patch-strategy` containing "merge" makes the list keyed by
// `x-kubernetes-patch-merge-key` (by value when there is none), and any other list is atomic.
// Strings, integers, numbers and booleans become scalars; "int-or-string" strings, quantities
// and schemas without a type become untyped values (maps of separately owned fields). A
// definition's kinds come from its `x-kubernetes-group-version-kind` list.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/kube/object.h"
#include "platform/smd/schema/schema.h"
#include "platform/smd/typed/typed.h"
#include "util/errors/errors.h"

namespace vuvedu::smd::openapi {

// The models (definitions) of one OpenAPI v2 document, by name. Copies share the document.
class Models {
 public:
  // Reads `definitions` of `document` ("no definitions in the OpenAPI document" when it has
  // none). The document is kept alive by the models.
  static errors::Result<Models> FromDocument(std::shared_ptr<const nlohmann::json> document);

  // Model names in ascending order.
  std::vector<std::string> ListModels() const;
  // The model, or null.
  const nlohmann::json* LookupModel(const std::string& name) const;
  // Every model by name, in ascending name order (what ListModels and LookupModel give,
  // without copying the names).
  const std::map<std::string, const nlohmann::json*>& All() const { return models_; }
  // Removes a model from this view.
  void Erase(const std::string& name) { models_.erase(name); }
  size_t size() const { return models_.size(); }

 private:
  std::shared_ptr<const nlohmann::json> document_;
  std::map<std::string, const nlohmann::json*> models_;
};

// The group/version/kinds of a model's `x-kubernetes-group-version-kind` list: each element
// that is a map with string "group", "version" and "kind" gives one, in order; other elements
// are skipped; a missing or non-list extension gives none.
std::vector<kube::GroupVersionKind> GroupVersionKinds(const nlohmann::json& model);

// A view of a model set in which no two models claim one group/version/kind: models are taken
// in name order; a model one of whose kinds an earlier model claimed is left out with all its
// kinds (that kind is listed in `duplicates`); models without kinds always stay.
struct UniqueModels {
  Models models;
  std::vector<kube::GroupVersionKind> duplicates;
};
UniqueModels MakeUniqueModels(const Models& models);

// The named types of all models.
errors::Result<std::shared_ptr<const schema::Schema>> ToSchema(const Models& models);

class GvkParser {
 public:
  // Fails when a model's type cannot be built or when two models claim one group/version/kind
  // ("duplicate entry for %v").
  static errors::Result<std::shared_ptr<const GvkParser>> New(const Models& models);

  // The type of a group/version/kind; invalid (IsValid false) when no model claims it.
  typed::ParseableType Type(const kube::GroupVersionKind& gvk) const;
  // Group/version/kind -> model name.
  const std::map<kube::GroupVersionKind, std::string>& gvks() const { return gvks_; }
  const std::shared_ptr<const schema::Schema>& schema() const { return schema_; }

 private:
  std::shared_ptr<const schema::Schema> schema_;
  std::map<kube::GroupVersionKind, std::string> gvks_;
};

}  // namespace vuvedu::smd::openapi
