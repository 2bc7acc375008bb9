// The function set of application set templates and the base template that carries it.
//
// The set is the general function library of platform/template (which already leaves out the
// functions that read the process environment or resolve host names) plus five of its own:
//   normalize      SanitizeName (names.h)
//   slugify        SlugifyArgs (names.h): slugify [MAX [SMART]] TEXT
//   toYaml         the value as YAML text (sorted keys, no final line break)
//   fromYaml       YAML text as a map (numbers as doubles)
//   fromYamlArray  YAML text as a list (numbers as doubles)
// Both are built once, on first use, and only read afterwards; every rendering works on a
// clone of the base template (see render.h), so renderings on several threads do not meet.
//
//   tmpl::Template t = utils::BaseTemplate();   // a clone
//   t.Option("missingkey=error");
//   if (auto st = t.Parse("{{ .name | slugify }}"); !st) ...
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/template/template.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// The limits every text-template rendering runs under: set on the base template, inherited by
// each clone.
inline constexpr tmpl::Limits kTemplateLimits{};

// The whole function set: 208 generic functions and the five above.
std::shared_ptr<const tmpl::FuncMap> TemplateFunctions();

// The template "base": the function set and kTemplateLimits, nothing parsed. Copy it to render.
const tmpl::Template& BaseTemplate();

// toYaml: YAML text of `value` without its final line break. The value is written as JSON
// first, so numbers read as JSON writes them (a whole number held as a double prints "3", one
// million "1000000"). Errors: a value nested too deeply to read back.
errors::Result<std::string> ToYAML(const nlohmann::json& value);
// fromYaml: the map a YAML text holds (an empty text: an empty map). Fails on bad YAML and on
// a text that holds anything but a map.
errors::Result<nlohmann::json> FromYAML(std::string_view text);
// fromYamlArray: the list a YAML text holds (an empty text: an empty list). Fails on bad YAML
// and on a text that holds anything but a list.
errors::Result<nlohmann::json> FromYAMLArray(std::string_view text);

}  // namespace vuvedu::applicationset::utils
