/*
 * Renders text by parsing it with one shared, filtered function map and executing the result.
 */
#include "util/hydrator/hydrator.h"

#include <nlohmann/json.hpp>

namespace vuvedu::hydrator {

std::shared_ptr<const tmpl::FuncMap> Functions() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still build one
  // map.
  static const auto kFuncs =
      std::make_shared<const tmpl::FuncMap>(TemplateFunctions(*tmpl::GenericFunctions()));
  return kFuncs;
}

errors::Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                           const nlohmann::json& data) {
  tmpl::Template t{std::string(name)};
  // Parsing looks function names up, so the map has to be set first.
  t.Funcs(Functions());
  if (auto st = t.Parse(text); !st) return errors::Fail(st.error());
  return t.Execute(data);
}

}  // namespace vuvedu::hydrator
