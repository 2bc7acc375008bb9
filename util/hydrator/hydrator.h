// Template functions of source-hydrator templates: the generic function set of a text-template
// library without the functions that read the process environment or resolve host names.
//
//   static const auto kFuncs = hydrator::TemplateFunctions(library.GenericFunctions());
//
// No template library is part of this program yet and nothing here renders hydrator templates;
// whoever adds one prepares its set once with TemplateFunctions and only reads it afterwards.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vuvedu::hydrator {

// Functions taken out of the generic set.
inline constexpr std::array<std::string_view, 3> kRemovedTemplateFunctions = {
    "env", "expandenv", "getHostByName"};

// `generic` (a map or set keyed by function name) without the removed functions.
template <typename FunctionSet>
FunctionSet TemplateFunctions(FunctionSet generic) {
  for (std::string_view name : kRemovedTemplateFunctions) generic.erase(std::string(name));
  return generic;
}

}  // namespace vuvedu::hydrator
