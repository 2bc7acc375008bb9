#include "applicationset/generators/path_pattern.h"

#include <algorithm>

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::generators {

namespace {

// The code point at `pos` and its length in bytes; a byte that starts no valid sequence counts
// as one character of its own.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  // `pos` must lie inside `s`. The lead byte alone gives the length, and the mask drops its marker
  // bits: "é" is C3 A9, so C3 & 1F = 3, and 3 << 6 joined with 29 gives E9, two bytes long.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // Even a failure reports length 1, so callers that add the length to their position keep moving
  // forward.
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  char32_t rune = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, len};
}

errors::Error SyntaxError(std::string_view pattern, size_t at) {
  return gofmt::Errorf("syntax error in pattern %q at offset %d", pattern, at);
}

using Atom = PathPattern::Atom;

bool AtomMatches(const Atom& atom, char32_t rune) {
  switch (atom.kind) {
    case Atom::Kind::kLiteral:
      return atom.rune == rune;
    case Atom::Kind::kAny:
      return rune != U'/';
    case Atom::Kind::kClass: {
      const bool in = std::any_of(atom.ranges.begin(), atom.ranges.end(), [&](const auto& r) {
        return r.first <= rune && rune <= r.second;
      });
      // Negation covers "/" too: [^a-c] accepts it, unlike "?" and the star.
      return in != atom.negated;
    }
  }
  return false;
}

// The end of `atoms` matched from `pos`, or npos.
size_t MatchAtoms(const std::vector<Atom>& atoms, std::string_view path, size_t pos) {
  // Each atom takes exactly one character, so a path that ends before the atoms do is a failure.
  // Path left over after the last atom is for the caller to judge.
  for (const Atom& atom : atoms) {
    if (pos >= path.size()) return std::string_view::npos;
    auto [rune, len] = DecodeRune(path, pos);
    if (!AtomMatches(atom, rune)) return std::string_view::npos;
    pos += len;
  }
  return pos;
}

}  // namespace

errors::Result<PathPattern> PathPattern::Compile(std::string_view pattern) {
  PathPattern out;
  out.text_ = std::string(pattern);
  // Without these four characters nothing needs interpreting: "]" and "-" are special only inside
  // a class.
  out.literal_ = pattern.find_first_of("*?[\\") == std::string_view::npos;
  if (out.literal_) return out;

  Chunk current;
  bool pending_star = false;  // a star seen, not yet attached to a chunk
  // One range end of a class: a character other than an unescaped "-" or "]".
  auto class_char = [&](size_t& i) -> errors::Result<char32_t> {
    if (i >= pattern.size()) return errors::Fail(SyntaxError(pattern, i));
    if (pattern[i] == '-' || pattern[i] == ']') return errors::Fail(SyntaxError(pattern, i));
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return errors::Fail(SyntaxError(pattern, i));
    }
    auto [rune, len] = DecodeRune(pattern, i);
    i += len;
    return rune;
  };
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      // The star closes the chunk before it. A leading star finds an empty chunk and stores
      // nothing, so a stored chunk has at least one atom.
      if (!current.atoms.empty() || current.star) out.chunks_.push_back(std::move(current));
      current = Chunk{};
      pending_star = true;
      while (i < pattern.size() && pattern[i] == '*') ++i;
      continue;
    }
    if (pending_star) {
      current.star = true;
      pending_star = false;
    }
    Atom atom;
    if (c == '?') {
      atom.kind = Atom::Kind::kAny;
      ++i;
    } else if (c == '[') {
      const size_t start = i++;
      atom.kind = Atom::Kind::kClass;
      if (i < pattern.size() && pattern[i] == '^') {
        atom.negated = true;
        ++i;
      }
      while (true) {
        if (i >= pattern.size()) return errors::Fail(SyntaxError(pattern, start));
        // A "]" closes the class only once it has a member; in "[]" it goes on to class_char,
        // which refuses it.
        if (pattern[i] == ']' && !atom.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = class_char(i);
        if (!lo) return errors::Fail(lo.error());
        // A single character is stored as a range of one: "a" becomes (a, a).
        char32_t hi = *lo;
        if (i < pattern.size() && pattern[i] == '-') {
          ++i;
          auto end = class_char(i);
          if (!end) return errors::Fail(end.error());
          hi = *end;
        }
        atom.ranges.emplace_back(*lo, hi);
      }
    } else if (c == '\\') {
      if (++i >= pattern.size()) return errors::Fail(SyntaxError(pattern, i - 1));
      auto [rune, len] = DecodeRune(pattern, i);
      atom.rune = rune;
      i += len;
    } else {
      auto [rune, len] = DecodeRune(pattern, i);
      atom.rune = rune;
      i += len;
    }
    current.atoms.push_back(std::move(atom));
  }
  if (!current.atoms.empty() || current.star) out.chunks_.push_back(std::move(current));
  out.trailing_star_ = pending_star;
  out.star_chunks_ = std::count_if(out.chunks_.begin(), out.chunks_.end(),
                                   [](const Chunk& c) { return c.star; });
  return out;
}

bool PathPattern::Matches(std::string_view path) const {
  if (literal_) return path == text_;
  const size_t n = chunks_.size();
  // Positions from which chunk k is known not to lead to a match, so that patterns with several
  // starred chunks stay linear in the path's length per chunk (one needs no memory).
  const bool memo = star_chunks_ > 1;
  // Allocated on first use, with path.size() + 1 positions per chunk. For "a*b*c" on "axxbyy" that
  // is 4 * 7 entries, and the failure of the "c" chunk from position 4 is kept at 2 * 7 + 4 = 18.
  std::vector<bool> failed;
  auto seen = [&](size_t k, size_t pos) -> std::vector<bool>::reference {
    if (failed.empty()) failed.assign((n + 1) * (path.size() + 1), false);
    return failed[k * (path.size() + 1) + pos];
  };
  // Whether chunks k.. (and the trailing star) match path[pos..].
  auto match = [&](auto&& self, size_t k, size_t pos) -> bool {
    if (k == n) {
      if (!trailing_star_) return pos == path.size();
      return path.find('/', pos) == std::string_view::npos;
    }
    const Chunk& chunk = chunks_[k];
    // Only the first chunk can lack a star, and it has just one place to match.
    if (!chunk.star) {
      const size_t end = MatchAtoms(chunk.atoms, path, pos);
      return end != std::string_view::npos && self(self, k + 1, end);
    }
    if (memo && seen(k, pos)) return false;
    // The star takes path[pos, start): never a "/".
    for (size_t start = pos; start <= path.size();) {
      const size_t end = MatchAtoms(chunk.atoms, path, start);
      if (end != std::string_view::npos && self(self, k + 1, end)) return true;
      // The chunk is tried at a "/" before the star gives up there, because a class may take the
      // slash itself.
      if (start == path.size() || path[start] == '/') break;
      start += DecodeRune(path, start).second;
    }
    if (memo) seen(k, pos) = true;
    return false;
  };
  return match(match, 0, 0);
}

}  // namespace vuvedu::applicationset::generators
