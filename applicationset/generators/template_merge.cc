// MergeGeneratorTemplate: a generator's template with its empty fields filled from the
// application set's, by one walk over the records' codec tables (so every field of the template
// is covered without code of its own).
#include <nlohmann/json.hpp>
#include <set>

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::generators {

namespace cx = ::vuvedu::codec::internal;

namespace {

template <typename T>
bool Fill(void* dst, const void* src) {
  auto& to = *static_cast<T*>(dst);
  if (to == T{}) to = *static_cast<const T*>(src);
  return true;
}

// Whether a value counts as empty: nothing a merge would keep over the other side's value.
// Records never count as empty (they are filled field by field instead).
bool IsEmpty(const cx::TypeInfo& t, const void* value) {
  switch (t.kind) {
    case cx::Kind::kString:
    case cx::Kind::kBytes:
    case cx::Kind::kRawJSON:
      return static_cast<const std::string*>(value)->empty();
    case cx::Kind::kBool:
      return !*static_cast<const bool*>(value);
    case cx::Kind::kInt32:
      return *static_cast<const int32_t*>(value) == 0;
    case cx::Kind::kInt64:
      return *static_cast<const int64_t*>(value) == 0;
    case cx::Kind::kUint32:
      return *static_cast<const uint32_t*>(value) == 0;
    case cx::Kind::kUint64:
      return *static_cast<const uint64_t*>(value) == 0;
    case cx::Kind::kDouble:
      return *static_cast<const double*>(value) == 0;
    case cx::Kind::kFloat:
      return *static_cast<const float*>(value) == 0;
    case cx::Kind::kTime:
      return codec::IsZero(*static_cast<const codec::Time*>(value));
    case cx::Kind::kIntOrString:
      return *static_cast<const codec::IntOrString*>(value) == codec::IntOrString{};
    case cx::Kind::kFreeJSON: {
      const auto& j = *static_cast<const nlohmann::json*>(value);
      return j.is_null() || ((j.is_object() || j.is_array() || j.is_string()) && j.empty());
    }
    case cx::Kind::kOptional:
      return !t.has(value);
    case cx::Kind::kVector:
    case cx::Kind::kMap:
      return t.size(value) == 0;
    case cx::Kind::kRecord:
      return false;
  }
  return false;
}

// Fills the empty parts of `dst` from `src` (both of type `t`). Filling an empty value copies
// `src` whole: every part of an empty value is empty.
void FillEmpty(const cx::TypeInfo& t, void* dst, const void* src) {
  switch (t.kind) {
    case cx::Kind::kRecord:
      for (const auto& field : t.table().fields())
        FillEmpty(*field.type, field.Member(dst), field.Member(src));
      return;
    case cx::Kind::kOptional:
      if (!t.has(src)) return;
      FillEmpty(*t.elem, t.emplace(dst), t.get(src));
      return;
    case cx::Kind::kVector: {
      if (t.size(dst) != 0) return;
      const size_t n = t.size(src);
      for (size_t i = 0; i < n; ++i) FillEmpty(*t.elem, t.append(dst), t.at(src, i));
      return;
    }
    case cx::Kind::kMap: {
      struct Ctx {
        const cx::TypeInfo* t;
        void* dst;
        std::set<std::string> present;
      } ctx{&t, dst, {}};
      t.for_each(dst, &ctx, [](void* c, const std::string& key, const void*) {
        static_cast<Ctx*>(c)->present.insert(key);
      });
      t.for_each(src, &ctx, [](void* c, const std::string& key, const void* value) {
        auto& [type, target, present] = *static_cast<Ctx*>(c);
        void* slot = type->slot(target, key);
        if (!present.contains(key) || IsEmpty(*type->elem, slot))
          FillEmpty(*type->elem, slot, value);
      });
      return;
    }
    case cx::Kind::kString:
    case cx::Kind::kBytes:
    case cx::Kind::kRawJSON:
      Fill<std::string>(dst, src);
      return;
    case cx::Kind::kBool:
      Fill<bool>(dst, src);
      return;
    case cx::Kind::kInt32:
      Fill<int32_t>(dst, src);
      return;
    case cx::Kind::kInt64:
      Fill<int64_t>(dst, src);
      return;
    case cx::Kind::kUint32:
      Fill<uint32_t>(dst, src);
      return;
    case cx::Kind::kUint64:
      Fill<uint64_t>(dst, src);
      return;
    case cx::Kind::kDouble:
      Fill<double>(dst, src);
      return;
    case cx::Kind::kFloat:
      Fill<float>(dst, src);
      return;
    case cx::Kind::kTime:
      Fill<codec::Time>(dst, src);
      return;
    case cx::Kind::kIntOrString:
      Fill<codec::IntOrString>(dst, src);
      return;
    case cx::Kind::kFreeJSON:
      if (IsEmpty(t, dst))
        *static_cast<nlohmann::json*>(dst) = *static_cast<const nlohmann::json*>(src);
      return;
  }
}

}  // namespace

v1alpha1::ApplicationSetTemplate MergeGeneratorTemplate(
    v1alpha1::ApplicationSetTemplate generator_template,
    const v1alpha1::ApplicationSetTemplate& base) {
  FillEmpty(cx::TypeOf<v1alpha1::ApplicationSetTemplate>(), &generator_template, &base);
  return generator_template;
}

}  // namespace vuvedu::applicationset::generators
