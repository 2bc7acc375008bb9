#include "platform/template/builtins.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/template/escape.h"
#include "platform/template/template.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 19> kBuiltins = {
    "and", "or", "not",   "len",    "index",   "slice", "eq", "ne",       "lt",  "le",
    "gt",  "ge", "print", "printf", "println", "html",  "js", "urlquery", "call"};

errors::Error WrongArgs(std::string_view name, std::string_view want, std::size_t got) {
  return errors::Error(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

errors::Result<int> Order(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      double x = a.get<double>(), y = b.get<double>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    auto x = ToInt64(a), y = ToInt64(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_boolean() || a.is_array() || a.is_object() || a.is_null())
    return errors::Fail("invalid type for comparison");
  return errors::Fail("incompatible types for comparison");
}

std::string Sprint(std::span<const json> args, bool line) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Print puts spaces between operands when neither is a string; Println always does.
    if (i > 0 && (line || (!args[i - 1].is_string() && !args[i].is_string()))) out += ' ';
    out += args[i].is_null() ? "<nil>" : ToText(args[i]);
  }
  if (line) out += '\n';
  return out;
}

std::string EvalArgs(std::span<const json> args) {
  if (args.size() == 1 && args[0].is_string()) return args[0].get<std::string>();
  return Sprint(args, false);
}

std::string JSEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04X", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

errors::Result<std::int64_t> IndexArg(const json& v, std::size_t cap) {
  if (!(v.is_number_integer() || v.is_number_unsigned()))
    return errors::Fail("cannot index slice/array with type {}", TypeName(v));
  std::int64_t i = ToInt64(v);
  if (i < 0 || static_cast<std::size_t>(i) > cap) return errors::Fail("index out of range: {}", i);
  return i;
}

}  // namespace

bool IsBuiltin(std::string_view name) {
  for (auto b : kBuiltins)
    if (b == name) return true;
  return false;
}

errors::Result<json> CallBuiltin(std::string_view name, std::span<const json> args) {
  if (name == "not") {
    if (args.size() != 1) return errors::Fail(WrongArgs(name, "1", args.size()));
    return !IsTrue(args[0]);
  }
  if (name == "len") {
    if (args.size() != 1) return errors::Fail(WrongArgs(name, "1", args.size()));
    const json& v = args[0];
    if (v.is_string()) return v.get_ref<const std::string&>().size();
    if (v.is_array() || v.is_object()) return v.size();
    return errors::Fail("error calling len: len of type {}", TypeName(v));
  }
  if (name == "index") {
    if (args.empty()) return errors::Fail(WrongArgs(name, "at least 1", 0));
    json cur = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
      const json& k = args[i];
      if (cur.is_array() || cur.is_string()) {
        std::size_t size = cur.is_array() ? cur.size() : cur.get_ref<const std::string&>().size();
        auto idx = IndexArg(k, size);
        if (!idx || static_cast<std::size_t>(*idx) >= size)
          return errors::Fail("error calling index: index out of range: {}", ToInt64(k));
        if (cur.is_array())
          cur = json(cur[*idx]);
        else
          cur = static_cast<unsigned char>(cur.get_ref<const std::string&>()[*idx]);
      } else if (cur.is_object()) {
        if (!k.is_string())
          return errors::Fail("error calling index: value has type {}; should be string",
                              TypeName(k));
        auto it = cur.find(k.get<std::string>());
        cur = it == cur.end() ? json() : json(*it);
      } else if (cur.is_null()) {
        return errors::Fail("error calling index: index of untyped nil");
      } else {
        return errors::Fail("error calling index: can't index item of type {}", TypeName(cur));
      }
    }
    return cur;
  }
  if (name == "slice") {
    if (args.empty()) return errors::Fail(WrongArgs(name, "at least 1", 0));
    const json& v = args[0];
    if (args.size() > 4 || (v.is_string() && args.size() > 3))
      return errors::Fail("error calling slice: too many slice indexes: {}", args.size() - 1);
    std::size_t size = v.is_array()    ? v.size()
                       : v.is_string() ? v.get_ref<const std::string&>().size()
                                       : 0;
    if (!v.is_array() && !v.is_string())
      return errors::Fail("error calling slice: can't slice item of type {}", TypeName(v));
    std::int64_t lo = 0, hi = static_cast<std::int64_t>(size);
    if (args.size() > 1) {
      auto i = IndexArg(args[1], size);
      if (!i) return errors::Fail("error calling slice: {}", i.error().message());
      lo = *i;
    }
    if (args.size() > 2) {
      auto i = IndexArg(args[2], size);
      if (!i) return errors::Fail("error calling slice: {}", i.error().message());
      hi = *i;
    }
    if (lo > hi) return errors::Fail("error calling slice: invalid slice index: {} > {}", lo, hi);
    if (v.is_string()) return v.get_ref<const std::string&>().substr(lo, hi - lo);
    return json(std::vector<json>(v.begin() + lo, v.begin() + hi));
  }
  if (name == "eq") {
    if (args.size() < 2) return errors::Fail("missing argument for comparison");
    for (std::size_t i = 1; i < args.size(); ++i)
      if (ValuesEqual(args[0], args[i])) return true;
    return false;
  }
  if (name == "ne") {
    if (args.size() != 2) return errors::Fail(WrongArgs(name, "2", args.size()));
    return !ValuesEqual(args[0], args[1]);
  }
  if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
    if (args.size() != 2) return errors::Fail(WrongArgs(name, "2", args.size()));
    auto c = Order(args[0], args[1]);
    if (!c) return errors::Fail("error calling {}: {}", name, c.error().message());
    if (name == "lt") return *c < 0;
    if (name == "le") return *c <= 0;
    if (name == "gt") return *c > 0;
    return *c >= 0;
  }
  if (name == "print") return Sprint(args, false);
  if (name == "println") return Sprint(args, true);
  if (name == "printf") {
    if (args.empty()) return errors::Fail(WrongArgs(name, "at least 1", 0));
    return Sprintf(ToText(args[0]), args.data() + 1, args.size() - 1);
  }
  if (name == "html") return HTMLEscapeReplacingNUL(EvalArgs(args));
  if (name == "js") return JSEscape(EvalArgs(args));
  if (name == "urlquery") return QueryEscape(EvalArgs(args));
  return errors::Fail("function {:?} not defined", name);
}

}  // namespace vuvedu::tmpl
