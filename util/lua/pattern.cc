/*
 * Matches by recursive backtracking over two pointers, s in the subject and p in the pattern.
 * Match resets the captures and the depth and starts DoMatch, which bounds the recursion around
 * MatchItems; quantifiers and captures call DoMatch again for the whole rest of the pattern, so a
 * non-null result is the end of the entire match. Null means either no match this way or an abort,
 * and failed() tells them apart before another way is tried. The captures are shared by these
 * tries, so a failed try undoes its own.
 */
#include "util/lua/pattern.h"

#include <cstring>

namespace vuvedu::lua {

namespace {

// Character classes in the "C" locale, whatever the process's locale is.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlpha(unsigned char c) { return IsLower(c) || IsUpper(c); }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsPunct(unsigned char c) { return c > 0x20 && c < 0x7f && !IsAlnum(c); }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned char ToLower(unsigned char c) { return IsUpper(c) ? c - 'A' + 'a' : c; }

// Whether `c` is in the class named by the letter after "%" (an upper-case letter names the
// complement); any other character after "%" stands for itself.
bool MatchClass(unsigned char c, unsigned char letter) {
  bool in;
  switch (ToLower(letter)) {
    case 'a':
      in = IsAlpha(c);
      break;
    case 'c':
      in = IsControl(c);
      break;
    case 'd':
      in = IsDigit(c);
      break;
    case 'l':
      in = IsLower(c);
      break;
    case 'p':
      in = IsPunct(c);
      break;
    case 's':
      in = IsSpace(c);
      break;
    case 'u':
      in = IsUpper(c);
      break;
    case 'w':
      in = IsAlnum(c);
      break;
    case 'x':
      in = IsHex(c);
      break;
    case 'z':
      in = c == 0;
      break;
    default:
      // Returns before the complement step: the character keeps its case here, so "%." matches
      // only a dot and "%Q" only a Q.
      return letter == c;
  }
  return IsUpper(letter) ? !in : in;
}

}  // namespace

MatchOutcome PatternMatcher::Match(size_t at, size_t pattern_at, size_t* end) {
  if (failed()) return stopped_ ? MatchOutcome::kStopped : MatchOutcome::kError;
  // steps_ is not reset, so many short matches in a row, one per start offset, still add up to a
  // check.
  level_ = 0;
  depth_ = 0;
  const char* e = DoMatch(subject_ + at, pattern_ + pattern_at);
  if (error_ != nullptr) return MatchOutcome::kError;
  if (stopped_) return MatchOutcome::kStopped;
  if (e == nullptr) return MatchOutcome::kNoMatch;
  *end = static_cast<size_t>(e - subject_);
  return MatchOutcome::kMatch;
}

const char* PatternMatcher::Fail(const char* message) {
  // The first failure is kept, so a later one cannot replace its message or turn a stop into an
  // error.
  if (!failed()) error_ = message;
  return nullptr;
}

bool PatternMatcher::Step() {
  // The count may wrap: 2^32 is a multiple of 1024, so the checks stay evenly spaced. With a null
  // keep_going_ the match is not stopped here.
  if (++steps_ % kStepsPerCheck != 0) return true;
  if (keep_going_ != nullptr && !keep_going_(arg_)) stopped_ = true;
  return !stopped_;
}

const char* PatternMatcher::DoMatch(const char* s, const char* p) {
  // A level is spent on an accepted "?", a try of an expansion or a capture bracket. Plain items
  // cost none, so a long literal pattern stays within the limit.
  if (depth_ >= kMaxPatternDepth) return Fail("pattern too complex");
  ++depth_;
  const char* result = MatchItems(s, p);
  --depth_;
  return result;
}

// Matches the items from `p` on at `s`; single items without a quantifier are matched in the
// loop, everything that may backtrack through DoMatch.
const char* PatternMatcher::MatchItems(const char* s, const char* p) {
  for (;;) {
    if (!Step()) return nullptr;
    // The end of the pattern is a match even if a capture was not closed; its len is then still
    // kCaptureOpen, which a caller must check before using it as a length.
    if (p == pattern_end_) return s;
    switch (*p) {
      case '(':
        if (p + 1 < pattern_end_ && p[1] == ')') return StartCapture(s, p + 2, kCapturePosition);
        return StartCapture(s, p + 1, kCaptureOpen);
      case ')':
        return EndCapture(s, p + 1);
      case '$':
        if (p + 1 == pattern_end_) return s == subject_end_ ? s : nullptr;
        break;  // a "$" elsewhere is an ordinary character
      case '%':
        if (p + 1 == pattern_end_) break;  // ClassEnd reports it
        if (p[1] == 'b') {
          s = MatchBalance(s, p + 2);
          if (s == nullptr) return nullptr;
          p += 4;
          continue;
        }
        if (p[1] == 'f') {
          p += 2;
          if (p == pattern_end_ || *p != '[')
            return Fail("malformed pattern: missing '[' after '%f'");
          const char* ep = ClassEnd(p);
          if (ep == nullptr) return nullptr;
          // Outside the subject the neighbour counts as 0. At offset 0 of "THE", "%f[%a]" sees 0
          // outside the set and T inside it, so it matches, consuming nothing.
          unsigned char before = s == subject_ ? 0 : static_cast<unsigned char>(s[-1]);
          unsigned char here = s < subject_end_ ? static_cast<unsigned char>(*s) : 0;
          if (MatchBracket(before, p, ep - 1) || !MatchBracket(here, p, ep - 1)) return nullptr;
          p = ep;
          continue;
        }
        if (IsDigit(static_cast<unsigned char>(p[1]))) {
          s = MatchBackReference(s, p[1]);
          if (s == nullptr) return nullptr;
          p += 2;
          continue;
        }
        break;
      default:
        break;
    }
    const char* ep = ClassEnd(p);
    if (ep == nullptr) return nullptr;
    bool matches = s < subject_end_ && SingleMatch(static_cast<unsigned char>(*s), p, ep);
    if (ep < pattern_end_) {
      switch (*ep) {
        case '?': {
          if (matches) {
            const char* r = DoMatch(s + 1, ep + 1);
            if (r != nullptr || failed()) return r;
          }
          p = ep + 1;
          continue;
        }
        case '*':
          return MaxExpand(s, p, ep);
        case '+':
          return matches ? MaxExpand(s + 1, p, ep) : nullptr;
        case '-':
          return MinExpand(s, p, ep);
        default:
          break;
      }
    }
    if (!matches) return nullptr;
    ++s;
    p = ep;
  }
}

// The end of the single-character class at `p` ("x", "%x", ".", "[set]").
const char* PatternMatcher::ClassEnd(const char* p) {
  char c = *p++;
  if (c == '%') {
    if (p == pattern_end_) return Fail("malformed pattern: it ends with '%'");
    return p + 1;
  }
  if (c == '[') {
    if (p < pattern_end_ && *p == '^') ++p;
    // The first character of a set is taken as it is, so "[]]" is the set of "]".
    do {
      if (p == pattern_end_) return Fail("malformed pattern: missing ']'");
      c = *p++;
      // Skips the escaped character, so the "]" of "%]" does not close the set.
      if (c == '%' && p < pattern_end_) ++p;
    } while (p == pattern_end_ || *p != ']');
    return p + 1;
  }
  return p;
}

bool PatternMatcher::SingleMatch(unsigned char c, const char* p, const char* ep) const {
  switch (*p) {
    case '.':
      return true;
    case '%':
      return MatchClass(c, static_cast<unsigned char>(p[1]));
    case '[':
      return MatchBracket(c, p, ep - 1);
    default:
      return static_cast<unsigned char>(*p) == c;
  }
}

// Whether `c` is in the set from "[" at `p` to "]" at `ec`.
bool PatternMatcher::MatchBracket(unsigned char c, const char* p, const char* ec) {
  bool in = true;
  if (p[1] == '^') {
    in = false;
    ++p;
  }
  // A "-" makes a range only between two characters: "[a-c]" holds b, while in "[a-]" the "-"
  // comes last before ec and stands for itself.
  while (++p < ec) {
    if (*p == '%') {
      ++p;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return in;
    } else if (p[1] == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<unsigned char>(p[-2]) <= c && c <= static_cast<unsigned char>(*p)) return in;
    } else if (static_cast<unsigned char>(*p) == c) {
      return in;
    }
  }
  return !in;
}

// Greedy: the longest run first, then shorter ones.
const char* PatternMatcher::MaxExpand(const char* s, const char* p, const char* ep) {
  // With "a*ab" on "aaab", n grows to 3; the rest "ab" fails at offset 3, n drops to 2 and the
  // rest matches. Counting in a loop keeps long runs from costing depth.
  size_t n = 0;
  while (s + n < subject_end_ && SingleMatch(static_cast<unsigned char>(s[n]), p, ep)) {
    ++n;
    if (!Step()) return nullptr;
  }
  for (;;) {
    const char* r = DoMatch(s + n, ep + 1);
    if (r != nullptr || failed()) return r;
    if (n == 0) return nullptr;
    --n;
  }
}

// Lazy: the shortest run first, then longer ones.
const char* PatternMatcher::MinExpand(const char* s, const char* p, const char* ep) {
  for (;;) {
    // The rest is tried before a character is taken. Each try returns before the next begins, so
    // depth does not grow with the run, and the tries themselves count the steps.
    const char* r = DoMatch(s, ep + 1);
    if (r != nullptr || failed()) return r;
    if (s < subject_end_ && SingleMatch(static_cast<unsigned char>(*s), p, ep)) {
      ++s;
    } else {
      return nullptr;
    }
  }
}

const char* PatternMatcher::StartCapture(const char* s, const char* p, ptrdiff_t what) {
  if (level_ >= kMaxPatternCaptures) return Fail("too many captures");
  captures_[level_] = {s, what};
  ++level_;
  const char* r = DoMatch(s, p);
  // Gives the slot back, so that another way through the pattern numbers its captures from the
  // same level.
  if (r == nullptr) --level_;
  return r;
}

const char* PatternMatcher::EndCapture(const char* s, const char* p) {
  // Closes the innermost open capture: in "((a)b)" the first ")" finds index 1, the second index
  // 0. Position captures hold -2 and are passed over.
  int open = level_ - 1;
  while (open >= 0 && captures_[open].len != kCaptureOpen) --open;
  if (open < 0) return Fail("invalid pattern capture");
  captures_[open].len = s - captures_[open].init;
  const char* r = DoMatch(s, p);
  // Open again, because an earlier item may retry with another run length and reach this ")" anew.
  if (r == nullptr) captures_[open].len = kCaptureOpen;
  return r;
}

// "%bxy": `p` points at x.
const char* PatternMatcher::MatchBalance(const char* s, const char* p) {
  if (pattern_end_ - p < 2) return Fail("malformed pattern: missing arguments to '%b'");
  if (s >= subject_end_ || *s != p[0]) return nullptr;
  const char open = p[0], close = p[1];
  int depth = 1;
  while (++s < subject_end_) {
    if (!Step()) return nullptr;
    // The closing character is tested first, so when x and y are equal, as in "%b||", the second
    // one ends the match.
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      ++depth;
    }
  }
  return nullptr;
}

const char* PatternMatcher::MatchBackReference(const char* s, char digit) {
  int index = digit - '1';
  // "%0" gives index -1, and "%1" inside its own brackets finds the capture still open; both are
  // errors in the pattern, not mere mismatches.
  if (index < 0 || index >= level_ || captures_[index].len == kCaptureOpen) {
    return Fail("invalid capture index");
  }
  // A position capture has no text: it never matches.
  if (captures_[index].len == kCapturePosition) return nullptr;
  size_t len = static_cast<size_t>(captures_[index].len);
  if (static_cast<size_t>(subject_end_ - s) < len) return nullptr;
  if (std::memcmp(captures_[index].init, s, len) != 0) return nullptr;
  return s + len;
}

}  // namespace vuvedu::lua
