/*
 * Builds a group/version/kind parser from a cluster's OpenAPI document and picks the merge type
 * for one kind. Construction goes through models, removal of duplicate claims and the parser
 * itself, and stops at the first step that fails. The lookup goes by model name into the built-in
 * schema before it asks the caller's parser, with a name map that is filled once and shared by the
 * process.
 */
#include "engine/pkg/utils/kube/gvk_parser.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "util/log/log.h"

namespace vuvedu::engine::kube {

smd::openapi::UniqueModels NewUniqueModels(const smd::openapi::Models& models) {
  return smd::openapi::MakeUniqueModels(models);
}

errors::Result<std::shared_ptr<const GVKParser>> NewGVKParser(
    std::shared_ptr<const nlohmann::json> document, log::Logger* logger) {
  auto models = smd::openapi::Models::FromDocument(std::move(document));
  if (!models) return errors::Fail(errors::Wrap(models.error(), "error getting openapi data"));
  smd::openapi::UniqueModels unique = NewUniqueModels(*models);
  if (!unique.duplicates.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < unique.duplicates.size(); ++i) {
      if (i) list += " ";
      list += unique.duplicates[i].String();
    }
    list += "]";
    log::Logger& l = logger ? *logger : log::Default();
    l.WithField("gvks", list)
        .Info("Duplicate GVKs detected in OpenAPI schema. This could cause inaccurate diffs.");
  }
  auto parser = GVKParser::New(unique.models);
  if (!parser) return errors::Fail(errors::Wrap(parser.error(), "failed to create GVK parser"));
  return parser;
}

smd::typed::ParseableType ResolveParseableType(const vuvedu::kube::GroupVersionKind& gvk,
                                               const GVKParser* parser) {
  if (!parser) return smd::typed::DeducedParseableType();
  static std::once_flag once;
  static std::map<vuvedu::kube::GroupVersionKind, std::string> names;
  std::call_once(once, [&] { names = parser->gvks(); });
  // A kind the map lacks, or a model name unknown to the built-in schema, falls through to the
  // caller's parser; custom resources get their type that way.
  if (auto it = names.find(gvk); it != names.end() && !it->second.empty()) {
    auto statics = scheme::StaticParser();
    if (const smd::schema::Atom* t = statics->schema()->Find(it->second)) {
      return {statics->schema(), t};
    }
  }
  return parser->Type(gvk);
}

}  // namespace vuvedu::engine::kube
