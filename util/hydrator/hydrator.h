// Source-hydrator templates (the commit message of a hydrated commit): rendered with the general
// template function library without the functions that read the process environment or resolve
// host names.
//
//   auto message = hydrator::RenderTemplate("commit-message", text, {{"metadata", metadata}});
//
// The function set is prepared once, on first use, and only read afterwards.
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/template/template.h"
#include "util/errors/errors.h"

namespace vuvedu::hydrator {

// Functions taken out of the generic set.
inline constexpr std::array<std::string_view, 3> kRemovedTemplateFunctions = {"env", "expandenv",
                                                                              "getHostByName"};

// `generic` (a map or set keyed by function name) without the removed functions.
template <typename FunctionSet>
FunctionSet TemplateFunctions(FunctionSet generic) {
  for (std::string_view name : kRemovedTemplateFunctions) generic.erase(std::string(name));
  return generic;
}

// The library's generic set less the removed functions.
std::shared_ptr<const tmpl::FuncMap> Functions();

// Parses `text` as the template `name` with Functions() and executes it with `data`. A call of a
// removed function fails to parse ("function \"env\" not defined"); parse and execution errors
// come back as the template engine words them.
errors::Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                           const nlohmann::json& data);

}  // namespace vuvedu::hydrator
