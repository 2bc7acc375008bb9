// String, regular-expression, path and text-hash functions.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/template/funcs.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

errors::Status Arity(Args args, std::size_t min, std::size_t max) {
  if (args.size() < min || args.size() > max)
    return errors::Fail("wrong number of args: want {} got {}",
                        min == max ? std::to_string(min) : fmt::format("{} to {}", min, max),
                        args.size());
  return {};
}

std::string Str(const json& v) {
  if (v.is_null()) return "";
  return ToText(v);
}

namespace {

#define ARITY(lo, hi) \
  if (auto st_ = Arity(a, lo, hi); !st_) return errors::Fail(st_.error())

bool IsWordSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

std::string MapChars(std::string s, int (*f)(int)) {
  for (auto& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

// Splits a text into words at spaces, "_", "-" and lower-to-upper case changes.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' || c == '-' || IsWordSpace(c) || c == '.') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(c)) && !cur.empty() &&
        (std::islower(static_cast<unsigned char>(cur.back())) ||
         (i + 1 < s.size() && std::islower(static_cast<unsigned char>(s[i + 1])) &&
          std::isupper(static_cast<unsigned char>(cur.back()))))) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Hex(const unsigned char* p, unsigned n) {
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

std::string Digest(const EVP_MD* md, const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  return Hex(out, n);
}

// Go's "$1" / "${name}" replacement syntax in RE2's "\1" form.
std::string RewriteReplacement(const std::string& repl, const RE2& re) {
  std::string out;
  const auto& names = re.NamedCapturingGroups();
  for (std::size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c != '$' || i + 1 >= repl.size()) {
      out += c;
      continue;
    }
    if (repl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string name;
    std::size_t j = i + 1;
    if (repl[j] == '{') {
      std::size_t close = repl.find('}', j);
      if (close == std::string::npos) {
        out += c;
        continue;
      }
      name = repl.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      while (j < repl.size() &&
             (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_'))
        ++j;
      name = repl.substr(i + 1, j - i - 1);
    }
    if (name.empty()) {
      out += c;
      continue;
    }
    int group = -1;
    if (std::all_of(name.begin(), name.end(),
                    [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
      group = name.size() < 3 ? std::stoi(name) : 100;
    } else if (auto it = names.find(name); it != names.end()) {
      group = it->second;
    }
    if (group >= 0 && group <= re.NumberOfCapturingGroups() && group < 10)
      out += fmt::format("\\{}", group);
    i = j - 1;
  }
  return out;
}

errors::Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return errors::Fail("error parsing regexp: {}: `{}`", re->error(), pattern);
  return re;
}

std::string PathClean(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathBase(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

std::string PathDir(const std::string& p) {
  auto k = p.rfind('/');
  return PathClean(k == std::string::npos ? "" : p.substr(0, k + 1));
}

std::string PathExt(const std::string& p) {
  for (std::size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') break;
    if (p[i] == '.') return p.substr(i);
  }
  return "";
}

}  // namespace

void AddStringFunctions(FuncMap& f) {
  f["trim"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  };
  f["upper"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return MapChars(Str(a[0]), ::toupper);
  };
  f["lower"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return MapChars(Str(a[0]), ::tolower);
  };
  f["title"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    bool start = true;
    for (auto& c : s) {
      if (start && std::isalpha(static_cast<unsigned char>(c)))
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = IsWordSpace(c);
    }
    return s;
  };
  f["untitle"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    bool start = true;
    for (auto& c : s) {
      if (start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      start = IsWordSpace(c);
    }
    return s;
  };
  f["substr"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    std::int64_t start = ToInt64(a[0]), end = ToInt64(a[1]);
    std::string s = Str(a[2]);
    auto n = static_cast<std::int64_t>(s.size());
    if (start < 0) return s.substr(0, std::clamp<std::int64_t>(end, 0, n));
    if (start > n) return "";
    if (end < 0 || end > n) return s.substr(start);
    if (end < start) return "";
    return s.substr(start, end - start);
  };
  f["trunc"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::int64_t c = ToInt64(a[0]);
    std::string s = Str(a[1]);
    auto n = static_cast<std::int64_t>(s.size());
    if (c < 0 && n + c > 0) return s.substr(n + c);
    if (c >= 0 && n > c) return s.substr(0, c);
    return s;
  };
  f["abbrev"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::int64_t w = ToInt64(a[0]);
    std::string s = Str(a[1]);
    if (w < 4 || static_cast<std::int64_t>(s.size()) <= w) return s;
    return s.substr(0, w - 3) + "...";
  };
  f["abbrevboth"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    std::int64_t left = ToInt64(a[0]), width = ToInt64(a[1]);
    std::string s = Str(a[2]);
    auto n = static_cast<std::int64_t>(s.size());
    if (width < 4 || n <= width) return s;
    if (left > n) left = n;
    if (n - left < width - 3) left = n - (width - 3);
    if (left <= 4) return s.substr(0, width - 3) + "...";
    if (width < 7) return s;
    if (left + width - 3 < n) return fmt::format("...{}...", s.substr(left, width - 6));
    return fmt::format("...{}", s.substr(n - (width - 3)));
  };
  f["repeat"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::int64_t count = ToInt64(a[0]);
    std::string s = Str(a[1]);
    if (count < 0) return errors::Fail("negative repeat count");
    if (!s.empty() && static_cast<std::uint64_t>(count) > kMaxGenerated / s.size())
      return errors::Fail("repeat result exceeds {} bytes", kMaxGenerated);
    std::string out;
    out.reserve(s.size() * count);
    for (std::int64_t i = 0; i < count; ++i) out += s;
    return out;
  };
  auto trim_all = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string cut = Str(a[0]), s = Str(a[1]);
    auto b = s.find_first_not_of(cut);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(cut) - b + 1);
  };
  f["trimAll"] = trim_all;
  f["trimall"] = trim_all;
  f["trimSuffix"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string suf = Str(a[0]), s = Str(a[1]);
    if (s.ends_with(suf)) s.resize(s.size() - suf.size());
    return s;
  };
  f["trimPrefix"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string pre = Str(a[0]), s = Str(a[1]);
    if (s.starts_with(pre)) s.erase(0, pre.size());
    return s;
  };
  f["nospace"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    std::erase_if(s, IsWordSpace);
    return s;
  };
  f["initials"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]), out;
    bool start = true;
    for (char c : s) {
      if (start && !IsWordSpace(c)) out += c;
      start = IsWordSpace(c);
    }
    return out;
  };
  f["swapcase"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    for (auto& c : s) {
      auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return s;
  };
  auto joined_lower = [](char sep) {
    return [sep](Args a) -> errors::Result<json> {
      ARITY(1, 1);
      std::string out;
      for (const auto& w : Words(Str(a[0]))) {
        if (!out.empty()) out += sep;
        out += MapChars(w, ::tolower);
      }
      return out;
    };
  };
  f["snakecase"] = joined_lower('_');
  f["kebabcase"] = joined_lower('-');
  f["camelcase"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string out;
    for (auto w : Words(Str(a[0]))) {
      w = MapChars(w, ::tolower);
      w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      out += w;
    }
    return out;
  };
  auto wrap_with = [](std::int64_t width, const std::string& sep, const std::string& s) {
    std::string out, line;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = s.find(' ', i);
      if (j == std::string::npos) j = s.size();
      std::string word = s.substr(i, j - i);
      if (!line.empty() && static_cast<std::int64_t>(line.size() + 1 + word.size()) > width) {
        out += line + sep;
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      i = j + 1;
    }
    return out + line;
  };
  f["wrap"] = [wrap_with](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return wrap_with(ToInt64(a[0]), "\n", Str(a[1]));
  };
  f["wrapWith"] = [wrap_with](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    return wrap_with(ToInt64(a[0]), Str(a[1]), Str(a[2]));
  };
  f["contains"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return Str(a[1]).find(Str(a[0])) != std::string::npos;
  };
  f["hasPrefix"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return Str(a[1]).starts_with(Str(a[0]));
  };
  f["hasSuffix"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    return Str(a[1]).ends_with(Str(a[0]));
  };
  f["quote"] = [](Args a) -> errors::Result<json> {
    std::string out;
    for (const auto& v : a) {
      if (v.is_null()) continue;
      if (!out.empty()) out += ' ';
      out += Quote(ToText(v));
    }
    return out;
  };
  f["squote"] = [](Args a) -> errors::Result<json> {
    std::string out;
    for (const auto& v : a) {
      if (v.is_null()) continue;
      if (!out.empty()) out += ' ';
      out += '\'';
      out += ToText(v);
      out += '\'';
    }
    return out;
  };
  f["cat"] = [](Args a) -> errors::Result<json> {
    std::string out;
    for (const auto& v : a) {
      if (v.is_null()) continue;
      if (!out.empty()) out += ' ';
      out += ToText(v);
    }
    return out;
  };
  auto indent = [](std::int64_t n, const std::string& s) -> errors::Result<std::string> {
    std::string pad(static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, 4096)), ' ');
    auto lines = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
    if (s.size() + lines * pad.size() > kMaxGenerated)
      return errors::Fail("indent result exceeds {} bytes", kMaxGenerated);
    std::string out = pad;
    for (char c : s) {
      out += c;
      if (c == '\n') out += pad;
    }
    return out;
  };
  f["indent"] = [indent](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto out = indent(ToInt64(a[0]), Str(a[1]));
    if (!out) return errors::Fail(out.error());
    return *out;
  };
  f["nindent"] = [indent](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto body = indent(ToInt64(a[0]), Str(a[1]));
    if (!body) return errors::Fail(body.error());
    std::string out = "\n";
    out += *body;
    return out;
  };
  f["replace"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    std::string from = Str(a[0]), to = Str(a[1]), s = Str(a[2]), out;
    if (from.empty()) return s;
    std::size_t i = 0;
    for (std::size_t k; (k = s.find(from, i)) != std::string::npos; i = k + from.size()) {
      out += s.substr(i, k - i) + to;
      if (out.size() > kMaxGenerated)
        return errors::Fail("replace result exceeds {} bytes", kMaxGenerated);
    }
    return out + s.substr(i);
  };
  f["plural"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    return ToInt64(a[2]) == 1 ? Str(a[0]) : Str(a[1]);
  };
  f["sha1sum"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return Digest(EVP_sha1(), Str(a[0]));
  };
  f["sha256sum"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return Digest(EVP_sha256(), Str(a[0]));
  };
  f["sha512sum"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return Digest(EVP_sha512(), Str(a[0]));
  };
  f["adler32sum"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::uint32_t x = 1, y = 0;
    for (unsigned char c : Str(a[0])) {
      x = (x + c) % 65521;
      y = (y + x) % 65521;
    }
    return std::to_string((y << 16) | x);
  };
  f["toString"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return a[0].is_null() ? "<nil>" : ToText(a[0]);
  };
  f["split"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string sep = Str(a[0]), s = Str(a[1]);
    json out = json::object();
    std::size_t i = 0, n = 0;
    if (sep.empty()) {
      for (char c : s) out[fmt::format("_{}", n++)] = std::string(1, c);
      return out;
    }
    for (std::size_t k; (k = s.find(sep, i)) != std::string::npos; i = k + sep.size())
      out[fmt::format("_{}", n++)] = s.substr(i, k - i);
    out[fmt::format("_{}", n)] = s.substr(i);
    return out;
  };
  f["splitList"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string sep = Str(a[0]), s = Str(a[1]);
    json out = json::array();
    if (sep.empty()) {
      for (char c : s) out.push_back(std::string(1, c));
      return out;
    }
    std::size_t i = 0;
    for (std::size_t k; (k = s.find(sep, i)) != std::string::npos; i = k + sep.size())
      out.push_back(s.substr(i, k - i));
    out.push_back(s.substr(i));
    return out;
  };
  f["splitn"] = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    std::string sep = Str(a[0]), s = Str(a[2]);
    std::int64_t n = ToInt64(a[1]);
    json out = json::object();
    if (n == 0) return out;
    std::size_t i = 0;
    std::int64_t count = 0;
    if (!sep.empty()) {
      for (std::size_t k; (n < 0 || count < n - 1) && (k = s.find(sep, i)) != std::string::npos;
           i = k + sep.size())
        out[fmt::format("_{}", count++)] = s.substr(i, k - i);
    }
    out[fmt::format("_{}", count)] = s.substr(i);
    return out;
  };
  f["join"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string sep = Str(a[0]), out;
    const json& v = a[1];
    if (!v.is_array()) return Str(v);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += sep;
      out += v[i].is_null() ? "" : ToText(v[i]);
    }
    return out;
  };

  // Regular expressions.
  auto match = [](bool must) {
    return [must](Args a) -> errors::Result<json> {
      ARITY(2, 2);
      auto re = Compile(Str(a[0]));
      if (!re) return must ? errors::Result<json>(errors::Fail(re.error())) : json(false);
      return RE2::PartialMatch(Str(a[1]), **re);
    };
  };
  f["regexMatch"] = match(false);
  f["mustRegexMatch"] = match(true);
  auto find_all = [](bool must) {
    return [must](Args a) -> errors::Result<json> {
      ARITY(3, 3);
      auto re = Compile(Str(a[0]));
      if (!re) return must ? errors::Result<json>(errors::Fail(re.error())) : json::array();
      std::string s = Str(a[1]);
      std::int64_t n = ToInt64(a[2]);
      json out = json::array();
      re2::StringPiece in(s);
      re2::StringPiece m;
      std::size_t pos = 0;
      while ((n < 0 || static_cast<std::int64_t>(out.size()) < n) && pos <= s.size() &&
             (*re)->Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
        out.push_back(std::string(m));
        std::size_t end = static_cast<std::size_t>(m.data() - s.data()) + m.size();
        pos = m.empty() ? end + 1 : end;
      }
      return out;
    };
  };
  f["regexFindAll"] = find_all(false);
  f["mustRegexFindAll"] = find_all(true);
  auto find = [](bool must) {
    return [must](Args a) -> errors::Result<json> {
      ARITY(2, 2);
      auto re = Compile(Str(a[0]));
      if (!re) return must ? errors::Result<json>(errors::Fail(re.error())) : json("");
      std::string s = Str(a[1]);
      re2::StringPiece m;
      if (!(*re)->Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) return "";
      return std::string(m);
    };
  };
  f["regexFind"] = find(false);
  f["mustRegexFind"] = find(true);
  auto replace_all = [](bool must, bool literal) {
    return [must, literal](Args a) -> errors::Result<json> {
      ARITY(3, 3);
      auto re = Compile(Str(a[0]));
      std::string s = Str(a[1]);
      if (!re) return must ? errors::Result<json>(errors::Fail(re.error())) : json(s);
      std::string repl = Str(a[2]);
      if (literal) {
        std::string esc;
        for (char c : repl) esc += c == '\\' ? std::string("\\\\") : std::string(1, c);
        repl = esc;
      } else {
        repl = RewriteReplacement(repl, **re);
      }
      RE2::GlobalReplace(&s, **re, repl);
      return s;
    };
  };
  f["regexReplaceAll"] = replace_all(false, false);
  f["mustRegexReplaceAll"] = replace_all(true, false);
  f["regexReplaceAllLiteral"] = replace_all(false, true);
  f["mustRegexReplaceAllLiteral"] = replace_all(true, true);
  auto split = [](bool must) {
    return [must](Args a) -> errors::Result<json> {
      ARITY(3, 3);
      auto re = Compile(Str(a[0]));
      if (!re) return must ? errors::Result<json>(errors::Fail(re.error())) : json::array();
      std::string s = Str(a[1]);
      std::int64_t n = ToInt64(a[2]);
      json out = json::array();
      if (n == 0) return out;
      std::size_t pos = 0, last = 0;
      re2::StringPiece m;
      while ((n < 0 || static_cast<std::int64_t>(out.size()) < n - 1) && pos <= s.size() &&
             (*re)->Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
        std::size_t at = static_cast<std::size_t>(m.data() - s.data());
        if (m.empty() && at == 0) {
          pos = 1;
          continue;
        }
        out.push_back(s.substr(last, at - last));
        last = at + m.size();
        pos = m.empty() ? last + 1 : last;
      }
      out.push_back(s.substr(last));
      return out;
    };
  };
  f["regexSplit"] = split(false);
  f["mustRegexSplit"] = split(true);
  f["regexQuoteMeta"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string out;
    for (char c : Str(a[0])) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };

  // Slash-separated paths.
  auto path1 = [](std::string (*fn)(const std::string&)) {
    return [fn](Args a) -> errors::Result<json> {
      ARITY(1, 1);
      return fn(Str(a[0]));
    };
  };
  f["base"] = path1([](const std::string& p) { return PathBase(p); });
  f["dir"] = path1(PathDir);
  f["clean"] = path1(PathClean);
  f["ext"] = path1(PathExt);
  f["isAbs"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return Str(a[0]).starts_with("/");
  };
  f["osBase"] = f["base"];
  f["osDir"] = f["dir"];
  f["osClean"] = f["clean"];
  f["osExt"] = f["ext"];
  f["osIsAbs"] = f["isAbs"];
}

#undef ARITY

}  // namespace vuvedu::tmpl
