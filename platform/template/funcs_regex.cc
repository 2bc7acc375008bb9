// Regular-expression and slash-separated path functions.
#include <re2/re2.h>

#include "platform/template/library.h"
#include "platform/template/text.h"

namespace vuvedu::tmpl {

namespace refn {

// Shorthand for the parameter lists given to AddNative.
constexpr Param S = Param::kString, I = Param::kInt;

// The language's words for a pattern that does not compile.
std::string SyntaxError(const RE2& re) {
  std::string_view what;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case RE2::ErrorPatternTooLarge:
      what = "expression too large";
      break;
    default:
      // Codes without wording above use RE2's own message, without the quoted part added below.
      return "error parsing regexp: " + re.error();
  }
  std::string arg = re.error_arg();
  // For a missing parenthesis the whole pattern is quoted in place of RE2's argument: "a(b" gives
  // "error parsing regexp: missing closing ): `a(b`".
  if (re.error_code() == RE2::ErrorMissingParen) arg = re.pattern();
  return "error parsing regexp: " + std::string(what) + ": `" + arg + "`";
}

// A pattern together with the outcome of compiling it. `re` is set even when compiling failed, so
// callers must look at `error`, not at the pointer, before matching.
struct Compiled {
  std::unique_ptr<RE2> re;
  std::string error;  // empty when it compiled
};

// Compiles anew on every call and never fails itself; the registered functions test `error` and
// decide what a bad pattern means for them.
Compiled Compile(std::string_view pattern) {
  RE2::Options opts;
  // RE2 logs bad patterns by default; here the message travels in `error` instead.
  opts.set_log_errors(false);
  // 64 MiB for the compiled program and its matching caches. A pattern that needs more does not
  // compile and reports "expression too large".
  opts.set_max_mem(64 << 20);
  Compiled c;
  c.re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!c.re->ok()) c.error = SyntaxError(*c.re);
  return c;
}

// The error of a must-function, and of the plain ones that give up the same way.
errors::Error MustError(const Compiled& c) { return errors::Error(c.error); }
// Wording for the plain functions that have no quiet result for a bad pattern; it names the
// pattern in front of the same message that MustError gives alone.
errors::Error PanicError(const Compiled& c, std::string_view pattern) {
  return errors::Error("regexp: Compile(`" + std::string(pattern) + "`): " + c.error);
}

struct Span {
  std::size_t begin, end;
};

// Bytes to step over one character at `at`. At the end of the text it returns 1, which pushes the
// position in AllMatches past s.size() and so ends its loop.
std::size_t RuneWidth(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 1;
  std::size_t len = 0;
  DecodeRune(s, at, &len);
  return len;
}

// Successive non-overlapping matches (at most `n` when n >= 0); an empty match right after
// the previous one does not count.
errors::Result<std::vector<std::vector<re2::StringPiece>>> AllMatches(const RE2& re,
                                                                       std::string_view s,
                                                                       std::int64_t n) {
  // The pieces in the result point into `s`, so the text must outlive them. Index 0 of a match is
  // the whole of it, and the capturing groups follow, hence the + 1 below.
  std::vector<std::vector<re2::StringPiece>> out;
  int groups = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece text(s.data(), s.size());
  std::size_t pos = 0;
  std::int64_t prev_end = -1;
  // `pos` may equal s.size(), since a pattern such as "a*" can still match empty at the very end.
  while ((n < 0 || static_cast<std::int64_t>(out.size()) < n) && pos <= s.size()) {
    // Each search costs a step, so that a pattern with very many matches runs into the limit
    // instead of going on.
    if (auto st = SpendSteps(1); !st) return errors::Fail(st.error());
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
    // The whole text is passed with a start offset, not cut off at `pos`, so that "^" and "\b"
    // still see what stands before it.
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    std::size_t begin = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t end = begin + m[0].size();
    bool accept = true;
    // Ending at `pos` means an empty match at `pos`, and the search must then move on by a
    // character or it would find it again. "a*" on "baac" gives "" at 0 and "aa" at 1, refuses the
    // empty match at 3, where "aa" ended, and takes the one at 4.
    if (end == pos) {
      if (static_cast<std::int64_t>(begin) == prev_end) accept = false;
      pos += RuneWidth(s, pos);
    } else {
      pos = end;
    }
    // Set for refused matches too; refused ones are not stored, so they do not count towards `n`.
    prev_end = static_cast<std::int64_t>(end);
    if (accept) out.push_back(std::move(m));
  }
  return out;
}

// The replacement text for one match: "$1", "${1}", "$name", "${name}", "$$".
void Expand(std::string& out, std::string_view templ, const RE2& re,
            const std::vector<re2::StringPiece>& m) {
  const auto& names = re.NamedCapturingGroups();
  for (std::size_t i = 0; i < templ.size();) {
    if (templ[i] != '$') {
      out += templ[i++];
      continue;
    }
    // "$$" is handled before names are read, so "$$1" yields "$1" as plain text.
    if (i + 1 < templ.size() && templ[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::size_t k = i + 1;
    bool brace = k < templ.size() && templ[k] == '{';
    if (brace) ++k;
    std::size_t start = k;
    // Takes the longest run of letters, digits and underscores, so "$1x" asks for a group named
    // "1x"; "${1}x" is the way to put an x after group 1.
    while (k < templ.size()) {
      std::size_t len = 0;
      char32_t r = DecodeRune(templ, k, &len);
      if (!(IsLetterRune(r) || IsDigitRune(r) || r == '_')) break;
      k += len;
    }
    std::string_view name = templ.substr(start, k - start);
    // With no usable name or no closing brace, the dollar is copied as text and reading goes on
    // right behind it: "$-" and "${1" come out unchanged.
    if (name.empty() || (brace && (k >= templ.size() || templ[k] != '}'))) {
      out += '$';
      ++i;
      continue;
    }
    if (brace) ++k;
    i = k;
    // A name made of digits is a group number, anything else gives -1 and is looked up by name.
    // The bound lets through nine digits at most, which keeps the later cast to int in range.
    long num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "0" is the whole match, but "01" does not count as a number.
    if (name[0] == '0' && name.size() > 1) num = -1;
    int group = -1;
    if (num >= 0) {
      group = static_cast<int>(num);
    } else if (auto it = names.find(std::string(name)); it != names.end()) {
      group = it->second;
    }
    // An unknown group, a number past the last one and a group that took no part in the match
    // (null data) all add nothing.
    if (group >= 0 && static_cast<std::size_t>(group) < m.size() && m[static_cast<std::size_t>(group)].data())
      out.append(m[static_cast<std::size_t>(group)].data(), m[static_cast<std::size_t>(group)].size());
  }
}

// Copies `s` with its matches replaced. `last_end` is where copying stopped and `search` where the
// next match is looked for; they differ after an empty match, whose next character has not been
// copied yet.
errors::Result<std::string> ReplaceAll(const RE2& re, std::string_view s, std::string_view repl,
                                       bool literal) {
  std::string out;
  int groups = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece text(s.data(), s.size());
  std::size_t last_end = 0, search = 0;
  while (search <= s.size()) {
    if (auto st = SpendSteps(1); !st) return errors::Fail(st.error());
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
    if (!re.Match(text, search, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    std::size_t begin = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t end = begin + m[0].size();
    out.append(s.substr(last_end, begin - last_end));
    // Leaves out an empty match right behind the previous one, while still allowing one at the
    // start, where last_end is 0. With "x" for "a*", "baac" becomes "xbxcx": nothing is added at
    // 3, where "aa" ended.
    if (end > last_end || begin == 0) {
      if (literal) {
        out.append(repl);
      } else {
        Expand(out, repl, re, m);
      }
      // Checked after every replacement, so the output cannot run far past the limit before the
      // call fails.
      if (auto st = CheckSize(out.size(), "regexReplaceAll"); !st) return errors::Fail(st.error());
    }
    last_end = end;
    // Goes on from the end of the match, or at least one character further when the match did not
    // pass the current one. At the end of the text the width is 0 and the middle branch steps
    // beyond s.size(), which stops the loop.
    std::size_t width = search < s.size() ? RuneWidth(s, search) : 0;
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(s.substr(std::min(last_end, s.size())));
  return out;
}

// Works on the text alone and does not look at any file system. "a/b/../c" gives "a/c", "a/.."
// gives "." and "/../a" gives "/a".
std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Running up to i == p.size() visits the empty segment behind a final slash, which is dropped
  // like those from doubled slashes.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." removes the name before it. With none to remove it is kept in a relative path, so
      // "../../a" stays as it is, and dropped in a rooted one, since nothing lies above "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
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

// Last element of the path, with trailing slashes ignored: "a/b/" gives "b", and "///" gives "/".
std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Must come before the search for a slash, which would leave an empty text behind the one in
  // "/".
  if (p == "/") return "/";
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

// Everything up to the last slash, cleaned: "a/b" gives "a", "a/b/" gives "a/b", "/b" gives "/".
// Without a slash PathClean gets an empty text and answers ".".
std::string PathDir(std::string_view p) {
  auto k = p.rfind('/');
  return PathClean(k == std::string_view::npos ? std::string_view() : p.substr(0, k + 1));
}

// From the last dot of the last element: "a.tar.gz" gives ".gz". The scan stops at a slash, so the
// dot in "a.d/b" does not count.
std::string PathExt(std::string_view p) {
  for (std::size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') break;
    if (p[i] == '.') return std::string(p.substr(i));
  }
  return "";
}

}  // namespace refn

// Registers the functions in plain and "must" versions made by the same builder; the must flag
// sets the wording of a pattern error, and for regexMatch whether there is one at all. The path
// functions follow under two sets of names.
void AddRegexFunctions(FuncMap& f) {
  using namespace refn;
  auto match = [](bool must) {
    return [must](Args a) -> Result {
      Compiled c = Compile(a[0].AsString());
      if (!c.error.empty()) {
        if (must) return errors::Fail(MustError(c));
        // The one plain function that takes a bad pattern quietly, as no match.
        return Value::Bool(false);
      }
      std::string_view s = a[1].AsString();
      // Finds the pattern anywhere in the text; a template that wants the whole text matched has
      // to write "^" and "$".
      return Value::Bool(RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *c.re));
    };
  };
  AddNative(f, "regexMatch", {S, S}, match(false));
  AddNative(f, "mustRegexMatch", {S, S}, match(true));
  auto find_all = [](bool must) {
    return [must](Args a) -> Result {
      Compiled c = Compile(a[0].AsString());
      if (!c.error.empty())
        return errors::Fail(must ? MustError(c) : PanicError(c, a[0].AsString()));
      std::int64_t n = a[2].AsInt();
      // Zero asks for no matches and a negative count for all of them. The pattern has been
      // compiled by now, so a bad one is an error even with 0.
      if (n == 0) return Value::NewList(Elem::kString);
      auto matches = AllMatches(*c.re, a[1].AsString(), n);
      if (!matches) return errors::Fail(matches.error());
      std::vector<std::string> out;
      for (const auto& m : *matches) out.emplace_back(m[0].data(), m[0].size());
      return TextList(std::move(out));
    };
  };
  AddNative(f, "regexFindAll", {S, S, I}, find_all(false));
  AddNative(f, "mustRegexFindAll", {S, S, I}, find_all(true));
  auto find = [](bool must) {
    return [must](Args a) -> Result {
      Compiled c = Compile(a[0].AsString());
      if (!c.error.empty())
        return errors::Fail(must ? MustError(c) : PanicError(c, a[0].AsString()));
      auto matches = AllMatches(*c.re, a[1].AsString(), 1);
      if (!matches) return errors::Fail(matches.error());
      // No match and an empty match both give "".
      if (matches->empty()) return Value::String("");
      const auto& m = (*matches)[0][0];
      return Value::String(std::string(m.data(), m.size()));
    };
  };
  AddNative(f, "regexFind", {S, S}, find(false));
  AddNative(f, "mustRegexFind", {S, S}, find(true));
  // `literal` copies the replacement as it stands; otherwise ReplaceAll expands its dollar
  // references.
  auto replace_all = [](bool must, bool literal) {
    return [must, literal](Args a) -> Result {
      Compiled c = Compile(a[0].AsString());
      if (!c.error.empty())
        return errors::Fail(must ? MustError(c) : PanicError(c, a[0].AsString()));
      auto out = ReplaceAll(*c.re, a[1].AsString(), a[2].AsString(), literal);
      if (!out) return errors::Fail(out.error());
      return Value::String(std::move(*out));
    };
  };
  AddNative(f, "regexReplaceAll", {S, S, S}, replace_all(false, false));
  AddNative(f, "mustRegexReplaceAll", {S, S, S}, replace_all(true, false));
  AddNative(f, "regexReplaceAllLiteral", {S, S, S}, replace_all(false, true));
  AddNative(f, "mustRegexReplaceAllLiteral", {S, S, S}, replace_all(true, true));
  auto split = [](bool must) {
    return [must](Args a) -> Result {
      Compiled c = Compile(a[0].AsString());
      if (!c.error.empty())
        return errors::Fail(must ? MustError(c) : PanicError(c, a[0].AsString()));
      std::string_view s = a[1].AsString();
      std::int64_t n = a[2].AsInt();
      if (n == 0) return Value::NewList(Elem::kString);
      // An empty text splits into one empty piece. With an empty pattern it goes on instead and
      // ends as an empty list.
      if (!a[0].AsString().empty() && s.empty()) return TextList({""});
      auto matches = AllMatches(*c.re, s, n);
      if (!matches) return errors::Fail(matches.error());
      std::vector<std::string> out;
      std::size_t beg = 0, end = 0;
      for (const auto& m : *matches) {
        // The last of `n` pieces holds the unsplit rest: "a,b,c" at "," with n = 2 gives "a" and
        // "b,c".
        if (n > 0 && static_cast<std::int64_t>(out.size()) == n - 1) break;
        std::size_t mb = static_cast<std::size_t>(m[0].data() - s.data());
        std::size_t me = mb + m[0].size();
        end = mb;
        // An empty match at the very start makes no piece, so an empty pattern splits "ab" into
        // "a" and "b". A real separator there does: ",a" gives "" and "a".
        if (me != 0) out.emplace_back(s.substr(beg, end - beg));
        beg = me;
      }
      // Skipped when the last match began at the end of the text, that is, an empty one whose
      // piece is already stored. In "a," the match begins before the end, so a final "" is added.
      if (end != s.size()) out.emplace_back(s.substr(beg));
      return TextList(std::move(out));
    };
  };
  AddNative(f, "regexSplit", {S, S, I}, split(false));
  AddNative(f, "mustRegexSplit", {S, S, I}, split(true));
  // Puts a backslash before the characters with a meaning in patterns, so "a.b" becomes "a\.b" and
  // matches just itself.
  AddNative(f, "regexQuoteMeta", {S}, [](Args a) -> Result {
    std::string out;
    for (char c : a[0].AsString()) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return Value::String(std::move(out));
  });

  auto path = [](std::string (*fn)(std::string_view)) {
    return [fn](Args a) -> Result { return Value::String(fn(a[0].AsString())); };
  };
  auto is_abs = [](Args a) -> Result { return Value::Bool(a[0].AsString().starts_with("/")); };
  // Registers the same functions twice, as "base" and as "osBase"; the "os" names work on slashes
  // too, whatever the platform.
  for (const char* prefix : {"", "os"}) {
    std::string p = prefix;
    auto name = [&](const char* base) {
      std::string n = base;
      // The capital is needed just behind a prefix: "isAbs" stays as it is alone and becomes
      // "osIsAbs".
      if (!p.empty()) n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
      return p + n;
    };
    AddNative(f, name("base"), {S}, path(PathBase));
    AddNative(f, name("dir"), {S}, path(PathDir));
    AddNative(f, name("clean"), {S}, path(PathClean));
    AddNative(f, name("ext"), {S}, path(PathExt));
    AddNative(f, name("isAbs"), {S}, is_abs);
  }
}

}  // namespace vuvedu::tmpl
