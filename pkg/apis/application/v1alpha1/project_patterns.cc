#include "pkg/apis/application/v1alpha1/project_patterns.h"

#include <optional>
#include <string>
#include <vector>

#include "util/glob/glob.h"
#include "util/log/log.h"

namespace vuvedu::application::v1alpha1 {

bool GlobMatch(std::string_view pattern, std::string_view value, bool allow_negation,
               std::string_view separators) {
  if (allow_negation && IsDenyPattern(pattern)) {
    auto inner = glob::MatchWithError(pattern.substr(1), value, separators);
    if (!inner) {
      log::Warnf("failed to compile pattern %s due to error %v", pattern.substr(1), inner.error());
      return false;
    }
    return !*inner;
  }
  if (pattern == "*") return true;
  return glob::Match(pattern, value, separators);
}

namespace {

constexpr char32_t kSeparator = U'/';

// Decodes UTF-8; a byte that does not start a valid sequence stands for itself.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Reads one possibly escaped class character at p[i]; nullopt when malformed.
std::optional<char32_t> ClassChar(const std::u32string& p, size_t& i) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return std::nullopt;
  if (p[i] == U'\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

// Parses the class starting after "[" at p[i]; returns whether `c` is in it (and moves `i`
// past "]"), or nullopt when the class is malformed.
std::optional<bool> MatchClass(const std::u32string& p, size_t& i, char32_t c) {
  bool negated = i < p.size() && p[i] == U'^';
  if (negated) ++i;
  bool matched = false;
  int ranges = 0;
  while (true) {
    if (i < p.size() && p[i] == U']' && ranges > 0) {
      ++i;
      break;
    }
    auto lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (i < p.size() && p[i] == U'-') {
      ++i;
      auto h = ClassChar(p, i);
      if (!h) return std::nullopt;
      hi = *h;
    }
    if (*lo <= c && c <= hi) matched = true;
    ++ranges;
  }
  return matched != negated;
}

// Whether the whole pattern is well formed.
bool WellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == U'[') {
      ++i;
      if (!MatchClass(p, i, 0)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches p[pi:] against s[si:]. Each "*" tries every length up to the next separator; the
// positions already known not to match are remembered, so a pattern with many stars stays
// polynomial instead of exponential.
struct Matcher {
  const std::u32string& p;
  const std::u32string& s;
  std::vector<bool> failed;  // sized on the first "*"

  bool From(size_t pi, size_t si) {
    if (failed.empty()) failed.resize((p.size() + 1) * (s.size() + 1));
    size_t slot = pi * (s.size() + 1) + si;
    if (failed[slot]) return false;
    bool ok = Walk(pi, si);
    if (!ok) failed[slot] = true;
    return ok;
  }

  bool Walk(size_t pi, size_t si) {
    while (pi < p.size()) {
      char32_t pc = p[pi];
      if (pc == U'*') {
        while (pi < p.size() && p[pi] == U'*') ++pi;
        if (pi == p.size()) {
          for (size_t k = si; k < s.size(); ++k) {
            if (s[k] == kSeparator) return false;
          }
          return true;
        }
        for (size_t k = si; k <= s.size(); ++k) {
          if (From(pi, k)) return true;
          if (k < s.size() && s[k] == kSeparator) return false;
        }
        return false;
      }
      if (si >= s.size()) return false;
      char32_t c = s[si];
      if (pc == U'?') {
        if (c == kSeparator) return false;
        ++pi;
      } else if (pc == U'[') {
        ++pi;
        auto in = MatchClass(p, pi, c);
        if (!in || !*in) return false;
      } else {
        if (pc == U'\\') ++pi;
        if (p[pi] != c) return false;
        ++pi;
      }
      ++si;
    }
    return si == s.size();
  }
};

}  // namespace

bool FileNameMatch(std::string_view pattern, std::string_view name) {
  std::u32string p = Decode(pattern);
  if (!WellFormed(p)) return false;
  std::u32string n = Decode(name);
  return Matcher{p, n}.Walk(0, 0);
}

}  // namespace vuvedu::application::v1alpha1
