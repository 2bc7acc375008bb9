/*
 * Builds the function table for templates and the template that carries it. OwnFunctions wraps the
 * YAML and name helpers as template functions: a wrapper checks its arguments, calls the helper
 * and passes a failure on as the error of the call. TemplateFunctions lays these over a copy of
 * the generic set, and BaseTemplate installs the result together with the limits.
 */
#include "applicationset/utils/template_functions.h"

#include <nlohmann/json.hpp>

#include "applicationset/utils/json_values.h"
#include "applicationset/utils/names.h"
#include "pkg/codec/codec.h"
#include "platform/template/values.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::applicationset::utils {

using nlohmann::json;

namespace {

using Args = std::span<const json>;

// Has to run before args[0] is read, because the template author decides how many arguments
// arrive.
errors::Status OneArg(std::string_view fn, Args args) {
  if (args.size() != 1)
    return errors::Fail("wrong number of args for {}: want 1 got {}", fn, args.size());
  return {};
}

// The function name goes into the message, so {{ normalize 3 }} reports "normalize: want a string,
// got int".
errors::Result<std::string> TextArg(std::string_view fn, Args args) {
  if (auto st = OneArg(fn, args); !st) return errors::Fail(st.error());
  if (!args[0].is_string())
    return errors::Fail("{}: want a string, got {}", fn, tmpl::TypeName(args[0]));
  return args[0].get<std::string>();
}

tmpl::FuncMap OwnFunctions() {
  tmpl::FuncMap f;
  f["normalize"] = [](Args a) -> errors::Result<json> {
    auto text = TextArg("normalize", a);
    if (!text) return errors::Fail(text.error());
    return SanitizeName(*text);
  };
  // The arguments are handed over unchecked because their number varies: one, two or three are
  // regular forms, and SlugifyArgs sorts them out.
  f["slugify"] = [](Args a) -> errors::Result<json> {
    auto slug = SlugifyArgs(a);
    if (!slug) return errors::Fail(slug.error());
    return *slug;
  };
  f["toYaml"] = [](Args a) -> errors::Result<json> {
    if (auto st = OneArg("toYaml", a); !st) return errors::Fail(st.error());
    auto text = ToYAML(a[0]);
    if (!text) return errors::Fail(text.error());
    return *text;
  };
  f["fromYaml"] = [](Args a) -> errors::Result<json> {
    auto text = TextArg("fromYaml", a);
    if (!text) return errors::Fail(text.error());
    return FromYAML(*text);
  };
  f["fromYamlArray"] = [](Args a) -> errors::Result<json> {
    auto text = TextArg("fromYamlArray", a);
    if (!text) return errors::Fail(text.error());
    return FromYAMLArray(*text);
  };
  return f;
}

}  // namespace

std::shared_ptr<const tmpl::FuncMap> TemplateFunctions() {
  static const std::shared_ptr<const tmpl::FuncMap> kFuncs = [] {
    // Copies the generic map, so that adding entries here leaves the shared one as it is.
    auto all = std::make_shared<tmpl::FuncMap>(*tmpl::GenericFunctions());
    // Assignment through [] replaces an existing entry, so a function from OwnFunctions wins over
    // a generic one of the same name.
    for (auto& [name, fn] : OwnFunctions()) (*all)[name] = std::move(fn);
    return all;
  }();
  return kFuncs;
}

const tmpl::Template& BaseTemplate() {
  static const tmpl::Template kBase = [] {
    tmpl::Template t("base");
    t.Funcs(TemplateFunctions());
    t.SetLimits(kTemplateLimits);
    return t;
  }();
  return kBase;
}

errors::Result<std::string> ToYAML(const json& value) {
  auto as_json = jsonread::Parse(codec::WriteJSONText(value));
  if (!as_json) return errors::Fail(as_json.error());
  std::string text = yaml::ToYAML(*as_json);
  // Drops one line break, so that the text can sit inside a template line: "a: x\n" becomes "a:
  // x".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

errors::Result<json> FromYAML(std::string_view text) {
  auto value = DecodeYAML(text);
  if (!value) return errors::Fail(value.error());
  // Has to come before the type check, which would reject null; an empty text thus gives an empty
  // map instead of an error.
  if (value->is_null()) return json::object();
  if (!value->is_object())
    return errors::Fail("fromYaml: the text holds {}, not a map", tmpl::TypeName(*value));
  return std::move(*value);
}

errors::Result<json> FromYAMLArray(std::string_view text) {
  auto value = DecodeYAML(text);
  if (!value) return errors::Fail(value.error());
  // Null becomes an empty list here, where FromYAML makes it an empty map.
  if (value->is_null()) return json::array();
  if (!value->is_array())
    return errors::Fail("fromYamlArray: the text holds {}, not a list", tmpl::TypeName(*value));
  return std::move(*value);
}

}  // namespace vuvedu::applicationset::utils
