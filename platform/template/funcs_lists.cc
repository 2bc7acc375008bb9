// List, dictionary, math, default and type functions.
#include <algorithm>
#include <cmath>

#include "platform/template/funcs.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

#define ARITY(lo, hi) \
  if (auto st_ = Arity(a, lo, hi); !st_) return errors::Fail(st_.error())

errors::Result<json> AsList(const json& v, std::string_view fn) {
  if (v.is_array()) return v;
  if (v.is_null()) return json::array();
  return errors::Fail("cannot {} on type {}", fn, TypeName(v));
}

namespace {

// Registers `name` and its must-variant: the plain one answers `fallback` where the must one
// fails.
void Pair(FuncMap& f, const std::string& name, Function must, json fallback) {
  f["must" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])))) +
    name.substr(1)] = must;
  f[name] = [must, fallback](Args a) -> errors::Result<json> {
    auto r = must(a);
    if (!r && r.error().message().starts_with("cannot ")) return fallback;
    return r;
  };
}

json DeepMerge(json dst, const json& src, bool overwrite) {
  if (!dst.is_object() || !src.is_object()) return overwrite ? src : dst;
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (d == dst.end())
      dst[it.key()] = it.value();
    else if (d->is_object() && it.value().is_object())
      *d = DeepMerge(*d, it.value(), overwrite);
    else if (overwrite)
      *d = it.value();
  }
  return dst;
}

errors::Result<json> Sequence(std::int64_t start, std::int64_t stop, std::int64_t step) {
  json out = json::array();
  if (step == 0) return out;
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    if (out.size() >= kMaxGenerated)
      return errors::Fail("sequence exceeds {} items", kMaxGenerated);
    out.push_back(i);
  }
  return out;
}

}  // namespace

void AddListFunctions(FuncMap& f) {
  // Math on 64-bit integers.
  f["add"] = [](Args a) -> errors::Result<json> {
    std::int64_t s = 0;
    for (const auto& v : a) s += ToInt64(v);
    return s;
  };
  f["add1"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return ToInt64(a[0]) + 1;
  };
  f["sub"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return ToInt64(a[0]) - ToInt64(a[1]);
  };
  f["mul"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    std::int64_t p = ToInt64(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) p *= ToInt64(a[i]);
    return p;
  };
  f["div"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    if (ToInt64(a[1]) == 0) return errors::Fail("integer divide by zero");
    return ToInt64(a[0]) / ToInt64(a[1]);
  };
  f["mod"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    if (ToInt64(a[1]) == 0) return errors::Fail("integer divide by zero");
    return ToInt64(a[0]) % ToInt64(a[1]);
  };
  auto extreme = [](bool biggest) {
    return [biggest](Args a) -> errors::Result<json> {
      ARITY(1, 1000);
      std::int64_t m = ToInt64(a[0]);
      for (const auto& v : a) m = biggest ? std::max(m, ToInt64(v)) : std::min(m, ToInt64(v));
      return m;
    };
  };
  f["max"] = extreme(true);
  f["biggest"] = extreme(true);
  f["min"] = extreme(false);
  // Floating-point math.
  f["addf"] = [](Args a) -> errors::Result<json> {
    double s = 0;
    for (const auto& v : a) s += ToFloat64(v);
    return s;
  };
  f["add1f"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return ToFloat64(a[0]) + 1;
  };
  f["subf"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    double s = ToFloat64(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) s -= ToFloat64(a[i]);
    return s;
  };
  f["mulf"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    double s = ToFloat64(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) s *= ToFloat64(a[i]);
    return s;
  };
  f["divf"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    double s = ToFloat64(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) s /= ToFloat64(a[i]);
    return s;
  };
  auto extremef = [](bool biggest) {
    return [biggest](Args a) -> errors::Result<json> {
      ARITY(1, 1000);
      double m = ToFloat64(a[0]);
      for (const auto& v : a) m = biggest ? std::max(m, ToFloat64(v)) : std::min(m, ToFloat64(v));
      return m;
    };
  };
  f["maxf"] = extremef(true);
  f["minf"] = extremef(false);
  f["floor"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return std::floor(ToFloat64(a[0]));
  };
  f["ceil"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return std::ceil(ToFloat64(a[0]));
  };
  f["round"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 3);
    double x = ToFloat64(a[0]);
    double pow = std::pow(10.0, static_cast<double>(ToInt64(a[1])));
    double round_on = a.size() > 2 ? ToFloat64(a[2]) : 0.5;
    double digit = x * pow;
    double whole = 0;
    double frac = std::modf(digit, &whole);
    if (frac >= round_on) whole = std::ceil(digit);
    return whole / pow;
  };
  f["until"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::int64_t n = ToInt64(a[0]);
    return Sequence(0, n, n < 0 ? -1 : 1);
  };
  f["untilStep"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    return Sequence(ToInt64(a[0]), ToInt64(a[1]), ToInt64(a[2]));
  };
  f["seq"] = [](Args a) -> errors::Result<json> {
    ARITY(0, 3);
    std::int64_t start = 1, step = 1, end = 0;
    if (a.size() == 0) return "";
    if (a.size() == 1) end = ToInt64(a[0]);
    if (a.size() == 2) start = ToInt64(a[0]), end = ToInt64(a[1]), step = end >= start ? 1 : -1;
    if (a.size() == 3) start = ToInt64(a[0]), step = ToInt64(a[1]), end = ToInt64(a[2]);
    if (a.size() == 1 && end < 1) step = -1;
    if (step == 0 || (step > 0 && end < start) || (step < 0 && end > start)) return "";
    auto s = Sequence(start, end + (step > 0 ? 1 : -1), step);
    if (!s) return s;
    std::string out;
    for (const auto& v : *s) {
      if (!out.empty()) out += ' ';
      out += std::to_string(v.get<std::int64_t>());
    }
    return out;
  };
  f["atoi"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    if (!a[0].is_string()) return ToInt64(a[0]);
    const std::string& s = a[0].get_ref<const std::string&>();
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    return s.empty() || end != s.c_str() + s.size() ? 0 : v;
  };
  f["int"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return ToInt64(a[0]);
  };
  f["int64"] = f["int"];
  f["float64"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return ToFloat64(a[0]);
  };
  f["toDecimal"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 8);
    return s.empty() || end != s.c_str() + s.size() ? 0 : v;
  };

  // Lists.
  f["list"] = [](Args a) -> errors::Result<json> {
    return json(std::vector<json>(a.begin(), a.end()));
  };
  f["tuple"] = f["list"];
  Pair(
      f, "first",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "find first");
        if (!l) return l;
        return l->empty() ? json() : (*l)[0];
      },
      json());
  Pair(
      f, "last",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "find last");
        if (!l) return l;
        return l->empty() ? json() : l->back();
      },
      json());
  Pair(
      f, "rest",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "find rest");
        if (!l) return l;
        if (l->empty()) return json();
        return json(std::vector<json>(l->begin() + 1, l->end()));
      },
      json());
  Pair(
      f, "initial",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "find initial");
        if (!l) return l;
        if (l->empty()) return json();
        return json(std::vector<json>(l->begin(), l->end() - 1));
      },
      json());
  Function append = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto l = AsList(a[0], "append");
    if (!l) return l;
    l->push_back(a[1]);
    return l;
  };
  Pair(f, "append", append, json());
  Pair(f, "push", append, json());
  Pair(
      f, "prepend",
      [](Args a) -> errors::Result<json> {
        ARITY(2, 2);
        auto l = AsList(a[0], "prepend");
        if (!l) return l;
        l->insert(l->begin(), a[1]);
        return l;
      },
      json());
  Pair(
      f, "reverse",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "find reverse");
        if (!l) return l;
        std::reverse(l->begin(), l->end());
        return l;
      },
      json());
  Pair(
      f, "uniq",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "find uniq");
        if (!l) return l;
        json out = json::array();
        for (const auto& v : *l)
          if (std::find_if(out.begin(), out.end(),
                           [&](const json& o) { return ValuesEqual(o, v); }) == out.end())
            out.push_back(v);
        return out;
      },
      json());
  Pair(
      f, "without",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1000);
        auto l = AsList(a[0], "find without");
        if (!l) return l;
        json out = json::array();
        for (const auto& v : *l)
          if (std::none_of(a.begin() + 1, a.end(),
                           [&](const json& o) { return ValuesEqual(o, v); }))
            out.push_back(v);
        return out;
      },
      json());
  Pair(
      f, "has",
      [](Args a) -> errors::Result<json> {
        ARITY(2, 2);
        if (a[1].is_null()) return false;
        auto l = AsList(a[1], "find has");
        if (!l) return l;
        return std::any_of(l->begin(), l->end(),
                           [&](const json& o) { return ValuesEqual(o, a[0]); });
      },
      false);
  Pair(
      f, "compact",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 1);
        auto l = AsList(a[0], "compact");
        if (!l) return l;
        json out = json::array();
        for (const auto& v : *l)
          if (!IsEmpty(v)) out.push_back(v);
        return out;
      },
      json());
  Pair(
      f, "slice",
      [](Args a) -> errors::Result<json> {
        ARITY(1, 3);
        if (a[0].is_string()) {
          const std::string& str = a[0].get_ref<const std::string&>();
          auto n = static_cast<std::int64_t>(str.size());
          std::int64_t lo = a.size() > 1 ? ToInt64(a[1]) : 0, hi = a.size() > 2 ? ToInt64(a[2]) : n;
          if (lo < 0 || hi > n || lo > hi)
            return errors::Fail("slice bounds out of range [{}:{}] with length {}", lo, hi, n);
          return str.substr(lo, hi - lo);
        }
        auto l = AsList(a[0], "slice");
        if (!l) return l;
        auto n = static_cast<std::int64_t>(l->size());
        std::int64_t lo = a.size() > 1 ? ToInt64(a[1]) : 0, hi = a.size() > 2 ? ToInt64(a[2]) : n;
        if (lo < 0 || hi > n || lo > hi)
          return errors::Fail("slice bounds out of range [{}:{}] with capacity {}", lo, hi, n);
        return json(std::vector<json>(l->begin() + lo, l->begin() + hi));
      },
      json());
  Pair(
      f, "chunk",
      [](Args a) -> errors::Result<json> {
        ARITY(2, 2);
        std::int64_t size = ToInt64(a[0]);
        auto l = AsList(a[1], "chunk");
        if (!l) return l;
        if (size <= 0) return errors::Fail("chunk size must be positive");
        json out = json::array();
        for (std::size_t i = 0; i < l->size(); i += size)
          out.push_back(
              json(std::vector<json>(l->begin() + i, l->begin() + std::min(l->size(), i + size))));
        return out;
      },
      json());
  f["concat"] = [](Args a) -> errors::Result<json> {
    json out = json::array();
    for (const auto& v : a) {
      if (!v.is_array()) return errors::Fail("cannot concat type {} as list", TypeName(v));
      for (const auto& e : v) out.push_back(e);
    }
    return out;
  };
  f["sortAlpha"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    if (!a[0].is_array()) return json::array({Str(a[0])});
    std::vector<std::string> s;
    for (const auto& v : a[0]) s.push_back(Str(v));
    std::sort(s.begin(), s.end());
    return s;
  };
  f["toStrings"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    json out = json::array();
    if (!a[0].is_array()) return json::array({Str(a[0])});
    for (const auto& v : a[0]) out.push_back(Str(v));
    return out;
  };

  // Dictionaries.
  f["dict"] = [](Args a) -> errors::Result<json> {
    json out = json::object();
    for (std::size_t i = 0; i < a.size(); i += 2)
      out[Str(a[i])] = i + 1 < a.size() ? a[i + 1] : json("");
    return out;
  };
  f["get"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    if (!a[0].is_object()) return "";
    auto it = a[0].find(Str(a[1]));
    return it == a[0].end() ? json("") : *it;
  };
  f["set"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    json d = a[0].is_object() ? a[0] : json::object();
    d[Str(a[1])] = a[2];
    return d;
  };
  f["unset"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    json d = a[0].is_object() ? a[0] : json::object();
    d.erase(Str(a[1]));
    return d;
  };
  f["hasKey"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return a[0].is_object() && a[0].contains(Str(a[1]));
  };
  f["pluck"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    std::string k = Str(a[0]);
    json out = json::array();
    for (std::size_t i = 1; i < a.size(); ++i)
      if (a[i].is_object() && a[i].contains(k)) out.push_back(a[i][k]);
    return out;
  };
  f["keys"] = [](Args a) -> errors::Result<json> {
    json out = json::array();
    for (const auto& d : a)
      if (d.is_object())
        for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
    return out;
  };
  f["values"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    json out = json::array();
    if (a[0].is_object())
      for (const auto& v : a[0]) out.push_back(v);
    return out;
  };
  f["pick"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    json out = json::object();
    if (!a[0].is_object()) return out;
    for (std::size_t i = 1; i < a.size(); ++i)
      if (auto it = a[0].find(Str(a[i])); it != a[0].end()) out[Str(a[i])] = *it;
    return out;
  };
  f["omit"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1000);
    json out = a[0].is_object() ? a[0] : json::object();
    for (std::size_t i = 1; i < a.size(); ++i) out.erase(Str(a[i]));
    return out;
  };
  auto merge = [](bool overwrite) {
    return [overwrite](Args a) -> errors::Result<json> {
      ARITY(1, 1000);
      json out = a[0].is_object() ? a[0] : json::object();
      for (std::size_t i = 1; i < a.size(); ++i) out = DeepMerge(std::move(out), a[i], overwrite);
      return out;
    };
  };
  f["merge"] = merge(false);
  f["mustMerge"] = merge(false);
  f["mergeOverwrite"] = merge(true);
  f["mustMergeOverwrite"] = merge(true);
  f["dig"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 1000);
    const json& dict = a.back();
    const json& def = a[a.size() - 2];
    const json* cur = &dict;
    for (std::size_t i = 0; i + 2 < a.size(); ++i) {
      if (!cur->is_object()) return def;
      auto it = cur->find(Str(a[i]));
      if (it == cur->end()) return def;
      cur = &*it;
    }
    return *cur;
  };
  f["deepCopy"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return a[0];
  };
  f["mustDeepCopy"] = f["deepCopy"];

  // Defaults and conditions.
  f["default"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 2);
    if (a.size() == 1 || IsEmpty(a[1])) return a[0];
    return a[1];
  };
  f["empty"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return IsEmpty(a[0]);
  };
  f["coalesce"] = [](Args a) -> errors::Result<json> {
    for (const auto& v : a)
      if (!IsEmpty(v)) return v;
    return json();
  };
  f["all"] = [](Args a) -> errors::Result<json> {
    return std::none_of(a.begin(), a.end(), [](const json& v) { return IsEmpty(v); });
  };
  f["any"] = [](Args a) -> errors::Result<json> {
    return std::any_of(a.begin(), a.end(), [](const json& v) { return !IsEmpty(v); });
  };
  f["ternary"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    return IsTrue(a[2]) ? a[0] : a[1];
  };
  f["fail"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return errors::Fail("{}", Str(a[0]));
  };

  // Types.
  f["typeOf"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return TypeName(a[0]);
  };
  f["typeIs"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return Str(a[0]) == TypeName(a[1]);
  };
  f["typeIsLike"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string t = Str(a[0]), n = TypeName(a[1]);
    return t == n || t == "*" + n;
  };
  f["kindOf"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return KindName(a[0]);
  };
  f["kindIs"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return Str(a[0]) == KindName(a[1]);
  };
  f["deepEqual"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return a[0] == a[1];
  };
}

#undef ARITY

}  // namespace vuvedu::tmpl
