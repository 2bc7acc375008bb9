// Rendering whole records: one walk over the codec tables of the records (pkg/codec's member
// reflection), so that every text of an application or a generator entry is reached without a
// walk written per record.
#include "applicationset/utils/render.h"

#include <nlohmann/json.hpp>

#include "applicationset/utils/json_values.h"
#include "common/common.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::utils {

namespace v1alpha1 = application::v1alpha1;
namespace cx = codec::internal;
using nlohmann::json;

namespace {

// The `values` member of each generator section that has one (a map of texts), by the
// section's table, found from the sections of a generator entry.
const std::map<const cx::TableBase*, const cx::FieldDesc*>& ValuesFields() {
  // Built once, on first use. The keys are table addresses, so Record's lookup depends on a record
  // type handing out the same table object each time.
  static const auto kFields = [] {
    std::map<const cx::TableBase*, const cx::FieldDesc*> out;
    for (const auto& section : v1alpha1::ApplicationSetGenerator::CodecTable().fields()) {
      const cx::TypeInfo* t = section.type;
      if (t->kind == cx::Kind::kOptional) t = t->elem;
      if (t->kind != cx::Kind::kRecord) continue;
      const cx::TableBase& table = t->table();
      // The type is checked as well as the key because Values casts every entry to std::string; a
      // "values" member of another shape must take the ordinary path.
      for (const auto& field : table.fields()) {
        if (field.key == "values" && field.type->kind == cx::Kind::kMap &&
            field.type->elem->kind == cx::Kind::kString)
          out[&table] = &field;
      }
    }
    return out;
  }();
  return kFields;
}

// The pointers carry no type, so the caller must choose the T that belongs to the kind it switched
// on.
template <typename T>
void Copy(const void* src, void* dst) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}

// Decides which map entries Map drops. An empty raw JSON text does not count as null and keeps its
// entry.
bool IsNull(const cx::TypeInfo& t, const void* value) {
  if (t.kind == cx::Kind::kOptional) return !t.has(value);
  if (t.kind == cx::Kind::kFreeJSON) return static_cast<const json*>(value)->is_null();
  return false;
}

// Recognizes the errors by their wording: a change to these messages in the template engine would
// turn a kept value into a failed rendering.
bool KeepsValueForGenerator(const errors::Error& err) {
  const std::string& text = err.message();
  return text.find("map has no entry for key") != std::string::npos ||
         text.find("can't evaluate field") != std::string::npos;
}

// One rendering of a record into a copy of it. Every Value call makes `dst` the rendering of
// `src` (for all that the tables show), whatever `dst` held before; `src` and `dst` never
// share storage.
class Walk {
 public:
  Walk(const Render& render, const json& params, bool go_template,
       const std::vector<std::string>& options, bool resolve_values)
      : render_(render),
        params_(params),
        go_template_(go_template),
        options_(options),
        resolve_values_(resolve_values) {
    // Options for the `values` texts, for example {"missingkey=zero"} becomes
    // {"missingkey=error"}. A missing key has to fail here: under a laxer setting it would render
    // to some filler text, and the generator that owns the value would never see the original
    // template.
    if (resolve_values_) {
      for (const auto& option : options_)
        if (!option.starts_with("missingkey=")) values_options_.push_back(option);
      values_options_.push_back("missingkey=error");
    }
  }

  // Dispatches on the kind and recurses through Record, Map and the element types. After an error
  // `dst` is partly rendered, so both callers in this file discard it.
  errors::Status Value(const cx::TypeInfo& t, const void* src, void* dst) {
    switch (t.kind) {
      case cx::Kind::kString:
        return Text(*static_cast<const std::string*>(src), *static_cast<std::string*>(dst));
      case cx::Kind::kBool:
        Copy<bool>(src, dst);
        return {};
      case cx::Kind::kInt32:
        Copy<std::int32_t>(src, dst);
        return {};
      case cx::Kind::kInt64:
        Copy<std::int64_t>(src, dst);
        return {};
      case cx::Kind::kUint32:
        Copy<std::uint32_t>(src, dst);
        return {};
      case cx::Kind::kUint64:
        Copy<std::uint64_t>(src, dst);
        return {};
      case cx::Kind::kDouble:
        Copy<double>(src, dst);
        return {};
      case cx::Kind::kFloat:
        Copy<float>(src, dst);
        return {};
      case cx::Kind::kBytes:
        Copy<codec::Bytes>(src, dst);
        return {};
      case cx::Kind::kTime:
        Copy<codec::Time>(src, dst);
        return {};
      case cx::Kind::kIntOrString: {
        const auto& from = *static_cast<const codec::IntOrString*>(src);
        auto& to = *static_cast<codec::IntOrString*>(dst);
        // The type is kept, so a text that renders to "80" stays a text and does not become the
        // number 80.
        to.type = from.type;
        to.int_val = from.int_val;
        return Text(from.str_val, to.str_val);
      }
      case cx::Kind::kRawJSON:
        return RawJSON(*static_cast<const codec::RawJSON*>(src),
                       *static_cast<codec::RawJSON*>(dst));
      case cx::Kind::kFreeJSON:
        return FreeJSON(*static_cast<const json*>(src), *static_cast<json*>(dst));
      case cx::Kind::kRecord:
        return Record(t.table(), src, dst);
      case cx::Kind::kOptional:
        if (!t.has(src)) {
          t.reset(dst);
          return {};
        }
        return Value(*t.elem, t.get(src), t.emplace(dst));
      case cx::Kind::kVector: {
        std::size_t n = t.size(src);
        // At the top `dst` starts as a copy of `src`, so the sizes agree and the elements are
        // overwritten in place. A value in a new map slot can differ in size and gets its elements
        // appended first.
        if (t.size(dst) != n) {
          t.clear(dst);
          for (std::size_t i = 0; i < n; ++i) t.append(dst);
        }
        for (std::size_t i = 0; i < n; ++i) {
          // Casting away const is sound because `dst` always lies within an object the caller may
          // modify.
          if (auto st = Value(*t.elem, t.at(src, i), const_cast<void*>(t.at(dst, i))); !st)
            return st;
        }
        return {};
      }
      case cx::Kind::kMap:
        return Map(t, src, dst);
    }
    return {};
  }

 private:
  errors::Status Text(const std::string& src, std::string& dst) {
    auto out = render_.Replace(src, params_, go_template_, options_);
    if (!out) return errors::Fail(out.error());
    dst = std::move(*out);
    return {};
  }

  errors::Status Record(const cx::TableBase& table, const void* src, void* dst) {
    const cx::FieldDesc* values = nullptr;
    if (resolve_values_) {
      // Looking the section up by its table, not by its position, also catches it where it sits
      // inside another record.
      auto it = ValuesFields().find(&table);
      if (it != ValuesFields().end()) values = it->second;
    }
    for (const auto& field : table.fields()) {
      auto st = &field == values ? Values(*field.type, field.Member(src), field.Member(dst))
                                 : Value(*field.type, field.Member(src), field.Member(dst));
      if (!st) return st;
    }
    return {};
  }

  using Entries = std::vector<std::pair<const std::string*, const void*>>;

  // Collects the entries first so that the callers can loop over them and return on an error,
  // which the callback has no way to do. The pointers lead into the source map, which must not
  // change while they are in use; clearing `dst` is harmless as the two share no storage.
  static Entries EntriesOf(const cx::TypeInfo& t, const void* map) {
    Entries entries;
    entries.reserve(t.size(map));
    t.for_each(map, &entries, [](void* ctx, const std::string& key, const void* value) {
      static_cast<Entries*>(ctx)->emplace_back(&key, value);
    });
    return entries;
  }

  errors::Status Map(const cx::TypeInfo& t, const void* src, void* dst) {
    // `dst` may still hold the copied entries under their unrendered keys; without clearing,
    // "{{name}}" would remain beside its rendering "web".
    t.clear(dst);
    for (const auto& [key, value] : EntriesOf(t, src)) {
      if (IsNull(*t.elem, value)) continue;
      std::string rendered;
      if (auto st = Text(*key, rendered); !st) return st;
      // Two keys that render alike can meet in one slot, already filled by the first. That works
      // because Value overwrites whatever its target held.
      if (auto st = Value(*t.elem, value, t.slot(dst, rendered)); !st) return st;
    }
    return {};
  }

  // The values of a values-bearing generator section, rendered ahead of their generator.
  errors::Status Values(const cx::TypeInfo& t, const void* src, void* dst) {
    t.clear(dst);
    for (const auto& [key, value] : EntriesOf(t, src)) {
      const auto& text = *static_cast<const std::string*>(value);
      auto out = render_.Replace(text, params_, go_template_, values_options_);
      // For example, "{{ .branch }}" with parameters that lack `branch` fails with "map has no
      // entry for key", and the original text is stored again. A template that does not parse ends
      // the walk.
      if (!out && !KeepsValueForGenerator(out.error()))
        return errors::Fail(
            gofmt::Errorf("failed to pre-resolve Values key %q: %w", *key, out.error()));
      *static_cast<std::string*>(t.slot(dst, *key)) = out ? std::move(*out) : text;
    }
    return {};
  }

  // Embedded JSON (or YAML) text: decoded, walked and written back as JSON.
  errors::Result<json> EmbeddedJSON(std::string_view text) {
    auto converted = ConvertYAMLToJSON(text);
    if (!converted)
      return errors::Fail(
          gofmt::Errorf("error while converting template to json %q: %w", text, converted.error()));
    // Text starting with "{" was passed through unparsed above, so its syntax errors surface here,
    // under the "failed to unmarshal" message.
    auto value = DecodeJSON(*converted);
    if (!value) return errors::Fail(errors::Wrap(value.error(), "failed to unmarshal JSON field"));
    auto walked = JSONValue(*value);
    if (!walked)
      return errors::Fail(
          errors::Wrap(walked.error(), "failed to deeply replace JSON field contents"));
    return walked;
  }

  errors::Status RawJSON(const codec::RawJSON& src, codec::RawJSON& dst) {
    // Without this shortcut an empty member would be read as an empty YAML document and come back
    // as the text "null".
    if (src.empty()) {
      dst.clear();
      return {};
    }
    // The YAML text "replicas: 3" is decoded with 3 as a double and written back as
    // {"replicas":3}.
    auto value = EmbeddedJSON(src);
    if (!value) return errors::Fail(value.error());
    dst = codec::WriteJSONText(*value);
    return {};
  }

  errors::Status FreeJSON(const json& src, json& dst) {
    if (src.is_null()) {
      dst = nullptr;
      return {};
    }
    // Going through text gives this member the same treatment as raw JSON, including the change of
    // integers to doubles.
    auto value = EmbeddedJSON(codec::WriteJSONText(src));
    if (!value) return errors::Fail(value.error());
    dst = std::move(*value);
    return {};
  }

  errors::Result<json> JSONValue(const json& value) {
    switch (value.type()) {
      case json::value_t::object: {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
          // Nulls are dropped from objects only. In an array a null falls to the default branch
          // and is copied, which keeps the positions of the other elements.
          if (it.value().is_null()) continue;
          std::string key;
          if (auto st = Text(it.key(), key); !st) return errors::Fail(st.error());
          auto item = JSONValue(it.value());
          if (!item) return item;
          // Source keys come in sorted order and a later one overwrites: with x set to "a", the
          // keys "a" and "{{x}}" both give "a", and the value of "{{x}}" wins.
          out[key] = std::move(*item);
        }
        return out;
      }
      case json::value_t::array: {
        json out = json::array();
        out.get_ref<json::array_t&>().reserve(value.size());
        for (const auto& item : value) {
          auto walked = JSONValue(item);
          if (!walked) return walked;
          out.push_back(std::move(*walked));
        }
        return out;
      }
      case json::value_t::string: {
        std::string text;
        if (auto st = Text(value.get_ref<const std::string&>(), text); !st)
          return errors::Fail(st.error());
        return json(std::move(text));
      }
      default:
        return value;
    }
  }

  // This and the two references below are not owned: the renderer, the parameters and the options
  // must outlive the walk. Both callers build it as a local and finish with it before returning.
  const Render& render_;
  const json& params_;
  bool go_template_;
  const std::vector<std::string>& options_;
  bool resolve_values_;
  // Filled when `resolve_values_` is set; Record sends a field to Values under that same flag, so
  // the list is never used unfilled.
  std::vector<std::string> values_options_;
};

bool EmptyParams(const json& params) { return params.is_null() || params.empty(); }

}  // namespace

errors::Result<v1alpha1::Application> Render::RenderTemplateParams(
    const v1alpha1::Application* tmpl, const v1alpha1::ApplicationSetSyncPolicy* sync_policy,
    const json& params, bool use_go_template, const std::vector<std::string>& options) const {
  if (!tmpl) return errors::Fail("application template is empty");
  if (EmptyParams(params)) return *tmpl;
  // Starting from a copy preserves whatever the codec tables do not show, since the walk writes
  // just the members they list.
  v1alpha1::Application out = *tmpl;
  Walk walk(*this, params, use_go_template, options, false);
  if (auto st = walk.Value(cx::TypeOf<v1alpha1::Application>(), tmpl, &out); !st)
    return errors::Fail(st.error());
  bool preserve = sync_policy && sync_policy->preserve_resources_on_deletion;
  // Tested on the rendered application. Lists keep their length, so a finalizer whose text renders
  // to nothing still counts and no default is added.
  if (!preserve && out.metadata.finalizers.empty())
    out.metadata.finalizers = {std::string(common::kResourcesFinalizerName)};
  return out;
}

errors::Result<v1alpha1::ApplicationSetGenerator> Render::RenderGeneratorParams(
    const v1alpha1::ApplicationSetGenerator* generator, const json& params, bool use_go_template,
    const std::vector<std::string>& options) const {
  if (!generator) return errors::Fail("generator is empty");
  if (EmptyParams(params)) return *generator;
  v1alpha1::ApplicationSetGenerator out = *generator;
  // The final true turns on the early rendering of `values`; application templates pass false, so
  // a "values" map there is rendered like any other map, keys included.
  Walk walk(*this, params, use_go_template, options, true);
  if (auto st = walk.Value(cx::TypeOf<v1alpha1::ApplicationSetGenerator>(), generator, &out); !st)
    return errors::Fail(errors::Wrap(st.error(), "failed to replace parameters in generator"));
  return out;
}

}  // namespace vuvedu::applicationset::utils
