// Dictionary, default, type and flow functions.
#include <algorithm>

#include "platform/template/format.h"
#include "platform/template/library.h"

namespace vuvedu::tmpl {

namespace dictfn {

constexpr Param A = Param::kAny, S = Param::kString, M = Param::kMap, B = Param::kBool;

// The map behind a map argument that a function changes in place. Maps the template holds
// are its own (see Template), so this is the map everybody holding it sees.
ValueMap* Mutable(const Value& m) { return m.map(); }

// Builds a new map, so values, pick and omit can move or erase entries without touching their
// argument. A value that is not a map gives an empty one, and an invalid entry becomes nil.
ValueMap EntriesOf(const Value& m) {
  ValueMap out;
  if (m.type() != Type::kMap) return out;
  m.ForEachEntry([&](const std::string& k, const Value& v) {
    Value u = v.Unboxed();
    out.emplace(k, u.IsInvalid() ? Value::Nil() : std::move(u));
  });
  return out;
}

Value AnyMap(ValueMap m) { return Value::NewMap(Elem::kAny, std::move(m)); }

// Emptiness is the opposite of template truth. The merges, default, coalesce, all, any and empty
// share this test, so they agree on which values count as unset.
bool IsEmptyValue(const Value& v) { return !IsTrue(v); }

// Fills `dst` from `src` as the library merges maps: keys `dst` lacks or holds an empty value
// under are taken from `src`; maps under the same key merge in turn. With `overwrite`, values
// of `src` replace those of `dst`, except that a map of `src` merges into a non-empty value
// of `dst` rather than replacing it.
errors::Status MergeInto(ValueMap& dst, const Value& src, bool overwrite, int depth) {
  // Bounds the recursion: the outer call has depth 0, so level 200 still merges and level 201
  // fails.
  if (depth > 200) return errors::Fail("maps nest too deeply to merge");
  if (src.type() != Type::kMap) return {};
  // The entries are gathered first so that writes to dst cannot disturb the walk, even when both
  // are the same map.
  std::vector<std::pair<std::string, Value>> entries;
  src.ForEachEntry([&](const std::string& k, const Value& v) {
    Value u = v.Unboxed();
    entries.emplace_back(k, u.IsInvalid() ? Value::Nil() : std::move(u));
  });
  // Charges the step budget by size, one step for each 16 entries plus one: 40 entries cost 3.
  if (auto st = SpendSteps(entries.size() / 16 + 1); !st) return st;
  for (auto& [k, sv] : entries) {
    auto it = dst.find(k);
    bool present = it != dst.end();
    // A nil in src does not fill a missing key; only an overwriting merge stores it.
    if (sv.type() == Type::kNil) {
      if (overwrite) dst[k] = Value::Nil();
      continue;
    }
    if (sv.type() == Type::kMap && present && it->second.type() == Type::kMap &&
        it->second.elem() == Elem::kAny) {
      // A nested map without a ValueMap to change is first replaced by a copy of its own, stored
      // back in dst so that the merge below shows there.
      if (!it->second.map()) it->second = it->second.OwnDeep();
      if (auto st = MergeInto(*it->second.map(), sv, overwrite, depth + 1); !st) return st;
    }
    // Keeps what dst holds after a nested merge. A plain merge of {a: {b: 2}} into {a: 1} leaves
    // 1; an overwriting one passes this test, because 1 is not a map, and stores {b: 2}.
    if (present && !IsEmptyValue(it->second) && sv.type() == Type::kMap &&
        (!overwrite || it->second.type() == Type::kMap))
      continue;
    // For {a: 0, b: 1} merged from {a: 5, b: 6}, a plain merge gives {a: 5, b: 1} and an
    // overwriting one takes both values from src. The test for a missing key comes before the use
    // of the iterator, which is then end().
    if (overwrite || !present || IsEmptyValue(it->second)) dst[k] = sv;
  }
  return {};
}

Result Merge(Args a, bool overwrite) {
  // A nil destination is a new, empty map.
  const Value dst = a[0].IsNilish() ? Value::NewMap(Elem::kAny) : a[0];
  ValueMap* target = Mutable(dst);
  Value result = dst;
  // When the destination has no map that can be changed in place, the work goes into a copy.
  // Callers must therefore use the result and not count on the argument having changed.
  if (!target) {
    result = dst.OwnDeep();
    target = result.map();
  }
  // Sources apply from left to right: in a plain merge the first non-empty value for a key stays,
  // in an overwriting merge the last one wins.
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i].IsNilish()) continue;
    if (auto st = MergeInto(*target, a[i], overwrite, 0); !st) return errors::Fail(st.error());
  }
  return result;
}

// A copy of `v` that shares no list or map with it.
Value CopyDeep(const Value& x) {
  Value u = x.Unboxed();
  if (u.type() == Type::kList) {
    ValueList items;
    for (std::size_t i = 0; i < u.Size(); ++i) {
      Value e = CopyDeep(u.At(i));
      // An invalid element becomes nil instead of being dropped, so the copy keeps its length and
      // positions.
      items.push_back(e.IsInvalid() ? Value::Nil() : std::move(e));
    }
    return Value::NewList(u.elem(), std::move(items));
  }
  if (u.type() == Type::kMap) {
    ValueMap items;
    u.ForEachEntry([&](const std::string& k, const Value& e) {
      Value c = CopyDeep(e);
      items.emplace(k, c.IsInvalid() ? Value::Nil() : std::move(c));
    });
    return Value::NewMap(u.elem(), std::move(items));
  }
  return u.OwnDeep();
}

// Only a nil at the top is refused; nils inside lists and maps are copied as nil.
errors::Result<Value> DeepCopy(const Value& v) {
  if (v.IsNilish()) return errors::Fail("reflect: call of reflect.Value.Type on zero Value");
  return CopyDeep(v);
}

// dig KEY... DEFAULT DICT: the value at the path of keys, or DEFAULT where a key is missing.
Result Dig(Args a) {
  if (a.size() < 3) return errors::Fail("dig needs at least three arguments");
  const Value& dict = a.back();
  // Builds the error for a value of the wrong type; the doubled braces print as a literal {}.
  auto conversion = [](const Value& v, std::string_view want) {
    return errors::Fail("interface conversion: interface {{}} is {}, not {}",
                        v.IsNilish() ? "nil" : TypeName(v), want);
  };
  if (dict.type() != Type::kMap || dict.elem() != Elem::kAny)
    return conversion(dict, "map[string]interface {}");
  const Value& def = a[a.size() - 2];
  std::vector<std::string> keys;
  // Leaves out the last two arguments: dig "a" "b" "none" $d has four and gives the keys a and b.
  // All keys are checked before the walk, so one that is not a string fails even if an earlier key
  // is missing.
  for (std::size_t i = 0; i + 2 < a.size(); ++i) {
    if (a[i].type() != Type::kString) return conversion(a[i], "string");
    keys.emplace_back(a[i].AsString());
  }
  Value cur = dict;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Value step;
    // Only a missing key gives the default; a key that is present with nil gives nil.
    if (!cur.Find(keys[i], &step)) return def;
    step = step.Unboxed();
    if (i + 1 == keys.size()) return step.IsInvalid() ? Value::Nil() : step;
    // A value on the way must be a map. With the keys a and b, {} gives the default, but {a: 1} is
    // an error.
    if (step.type() != Type::kMap || step.elem() != Elem::kAny)
      return conversion(step, "map[string]interface {}");
    cur = step;
  }
  return def;
}

}  // namespace dictfn

// Functions registered with a final true take a varying number of arguments, so their bodies go by
// a.size().
void AddDictFunctions(FuncMap& f) {
  using namespace dictfn;
  AddNative(
      f, "dict", {A},
      [](Args a) -> Result {
        ValueMap m;
        // Takes arguments in pairs. An odd last key gets an empty string, so dict "a" 1 "b" gives
        // {a: 1, b: ""}, and a repeated key keeps its last value.
        for (std::size_t i = 0; i < a.size(); i += 2)
          m[ToStringValue(a[i])] = i + 1 < a.size() ? a[i + 1] : Value::String("");
        return AnyMap(std::move(m));
      },
      true);
  // A missing key gives an empty string, while a key that holds nil gives nil; hasKey tells the
  // cases apart.
  AddNative(f, "get", {M, S}, [](Args a) -> Result {
    Value out;
    if (a[0].type() == Type::kMap && a[0].Find(a[1].AsString(), &out)) {
      out = out.Unboxed();
      return out.IsInvalid() ? Value::Nil() : out;
    }
    return Value::String("");
  });
  AddNative(f, "set", {M, S, A}, [](Args a) -> Result {
    ValueMap* m = Mutable(a[0]);
    // Normally the argument itself changes and is returned. Without a map to change in place, a
    // nil fails, and anything else is copied, so the new entry is seen only in the result.
    if (!m) {
      if (a[0].IsNilish()) return errors::Fail("assignment to entry in nil map");
      Value copy = a[0].OwnDeep();
      (*copy.map())[std::string(a[1].AsString())] = a[2];
      return copy;
    }
    (*m)[std::string(a[1].AsString())] = a[2];
    return a[0];
  });
  AddNative(f, "unset", {M, S}, [](Args a) -> Result {
    ValueMap* m = Mutable(a[0]);
    if (!m) {
      // Removing from a nil map does nothing, where set fails.
      if (a[0].IsNilish()) return a[0];
      Value copy = a[0].OwnDeep();
      copy.map()->erase(std::string(a[1].AsString()));
      return copy;
    }
    m->erase(std::string(a[1].AsString()));
    return a[0];
  });
  AddNative(f, "hasKey", {M, S}, [](Args a) -> Result {
    Value out;
    return Value::Bool(a[0].type() == Type::kMap && a[0].Find(a[1].AsString(), &out));
  });
  AddNative(
      f, "pluck", {S, M},
      [](Args a) -> Result {
        ValueList out;
        // Maps without the key are skipped, so the result can be shorter than the list of maps and
        // its positions need not match theirs.
        for (std::size_t i = 1; i < a.size(); ++i) {
          Value v;
          if (a[i].type() == Type::kMap && a[i].Find(a[0].AsString(), &v)) {
            v = v.Unboxed();
            out.push_back(v.IsInvalid() ? Value::Nil() : std::move(v));
          }
        }
        return Value::NewList(Elem::kAny, std::move(out));
      },
      true);
  // The keys of several maps are joined in turn, and a key found in two maps appears twice.
  AddNative(
      f, "keys", {M},
      [](Args a) -> Result {
        ValueList out;
        for (const auto& d : a)
          if (d.type() == Type::kMap)
            d.ForEachEntry([&](const std::string& k, const Value&) { out.push_back(Value::String(k)); });
        return Value::NewList(Elem::kString, std::move(out));
      },
      true);
  AddNative(f, "values", {M}, [](Args a) -> Result {
    ValueList out;
    for (auto& [k, v] : EntriesOf(a[0])) out.push_back(std::move(v));
    return Value::NewList(Elem::kAny, std::move(out));
  });
  // Returns a new map; names that the source lacks are ignored.
  AddNative(
      f, "pick", {M, S},
      [](Args a) -> Result {
        ValueMap all = EntriesOf(a[0]), out;
        for (std::size_t i = 1; i < a.size(); ++i)
          if (auto it = all.find(a[i].AsString()); it != all.end()) out.insert(*it);
        return AnyMap(std::move(out));
      },
      true);
  AddNative(
      f, "omit", {M, S},
      [](Args a) -> Result {
        ValueMap out = EntriesOf(a[0]);
        for (std::size_t i = 1; i < a.size(); ++i) out.erase(std::string(a[i].AsString()));
        return AnyMap(std::move(out));
      },
      true);
  // Both names run the same code, so merge reports errors just as mustMerge does.
  for (const char* name : {"merge", "mustMerge"})
    AddNative(f, name, {M, M}, [](Args a) { return Merge(a, false); }, true);
  for (const char* name : {"mergeOverwrite", "mustMergeOverwrite"})
    AddNative(f, name, {M, M}, [](Args a) { return Merge(a, true); }, true);
  AddNative(f, "dig", {A}, Dig, true);
  for (const char* name : {"deepCopy", "mustDeepCopy"})
    AddNative(f, name, {A}, [](Args a) { return DeepCopy(a[0]); });

  // Defaults.
  AddNative(f, "empty", {A}, [](Args a) -> Result { return Value::Bool(IsEmptyValue(a[0])); });
  // The fallback comes first so that the value can be piped in last; with no value at all the
  // fallback is returned.
  AddNative(
      f, "default", {A, A},
      [](Args a) -> Result {
        if (a.size() < 2 || IsEmptyValue(a[1])) return a[0];
        return a[1];
      },
      true);
  AddNative(
      f, "coalesce", {A},
      [](Args a) -> Result {
        for (const auto& v : a)
          if (!IsEmptyValue(v)) return v;
        return Value::Nil();
      },
      true);
  AddNative(
      f, "all", {A},
      [](Args a) -> Result {
        // With no arguments all gives true and any gives false.
        return Value::Bool(std::none_of(a.begin(), a.end(), IsEmptyValue));
      },
      true);
  AddNative(
      f, "any", {A},
      [](Args a) -> Result {
        return Value::Bool(std::any_of(a.begin(), a.end(),
                                       [](const Value& v) { return !IsEmptyValue(v); }));
      },
      true);
  // The condition comes last so that it can be piped in.
  AddNative(f, "ternary", {A, A, B},
            [](Args a) -> Result { return a[2].AsBool() ? a[0] : a[1]; });
  // The message is passed as an argument, so braces in it are printed and not read as a format.
  AddNative(f, "fail", {S},
            [](Args a) -> Result { return errors::Fail("{}", a[0].AsString()); });

  // Types.
  AddNative(f, "typeOf", {A}, [](Args a) -> Result { return Value::String(TypeName(a[0])); });
  AddNative(f, "typeIs", {S, A}, [](Args a) -> Result {
    return Value::Bool(a[0].AsString() == TypeName(a[1]));
  });
  // Also accepts a pointer to the wanted type: "T" matches "*T", but "*T" does not match "T".
  AddNative(f, "typeIsLike", {S, A}, [](Args a) -> Result {
    std::string t = TypeName(a[1]);
    std::string_view want = a[0].AsString();
    return Value::Bool(want == t || "*" + std::string(want) == t);
  });
  AddNative(f, "kindOf", {A}, [](Args a) -> Result { return Value::String(KindName(a[0])); });
  AddNative(f, "kindIs", {S, A}, [](Args a) -> Result {
    return Value::Bool(a[0].AsString() == KindName(a[1]));
  });
  AddNative(f, "deepEqual", {A, A},
            [](Args a) -> Result { return Value::Bool(DeepEqual(a[0], a[1])); });
}

}  // namespace vuvedu::tmpl
