/*
 * Compiles glob patterns and matches whole texts against them. Glob::Compile decodes the pattern
 * to code points, has Parser turn them into a tree of Nodes, and then picks one of three forms: a
 * literal text, the literal runs between stars, or a state machine. Glob::Matches branches on the
 * same choice. Match and MatchWithError reach a compiled pattern through Cached, whose map is
 * shared by the process and guarded by cache_mu. A Glob is not changed once Compile has returned
 * it, so matching needs no lock. MatchStringInList builds on Match and adds the regular expression
 * and exact modes.
 */
#include "util/glob/glob.h"

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <utility>

#include "util/log/log.h"
#include "util/regex/regex.h"

namespace vuvedu::glob {

// One state of the machine. States refer to each other by index into Glob::states_, so the vector
// may grow while they are being built. A default State is the match state.
struct Glob::State {
  enum Kind { kRune, kAny, kClass, kStar, kSuper, kSplit, kMatch };
  Kind kind = kMatch;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  std::vector<int> outs;                              // kSplit
  // Index of the state that follows, or -1 for the match state, which has none. A kSplit is
  // followed through `outs` instead.
  int next = -1;
};

namespace {

// Decodes one UTF-8 character at `pos`, advancing it. Malformed input gives U+FFFD and consumes
// one byte, as Go's decoder does.
char32_t DecodeRune(std::string_view s, size_t& pos) {
  // `pos` must be inside `s`, because the first byte is read unchecked.
  unsigned char c = s[pos];
  auto cont = [&](size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    unsigned char b = s[pos + i];
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // A length of 0 marks a byte that cannot start a character, such as a stray continuation byte.
  // For C3 A9 the length is 2 and r becomes (0x03 << 6) | 0x29 = 0xE9.
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  char32_t r = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int i = 1; i < len; ++i) {
    int b = cont(i);
    if (b < 0) {
      len = 0;
      break;
    }
    r = (r << 6) | static_cast<char32_t>(b);
  }
  // Smallest code point that needs each length. C0 80 decodes to 0, below 0x80, so this overlong
  // form is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (len == 0 || r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return r;
}

std::u32string DecodeAll(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) out.push_back(DecodeRune(s, pos));
  return out;
}

// A parsed pattern element. `alts` is filled for kSplit, with one sequence per alternative.
struct Node {
  Glob::State::Kind kind;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<std::vector<Node>> alts;
};

// Recursive descent parser over the decoded pattern. `pos_` is shared by the nested calls, so each
// one goes on where the last stopped.
class Parser {
 public:
  explicit Parser(std::u32string_view p) : p_(p) {}

  errors::Result<std::vector<Node>> Parse() { return ParseSeq(false); }

 private:
  errors::Result<std::vector<Node>> ParseSeq(bool in_alt) {
    std::vector<Node> seq;
    while (pos_ < p_.size()) {
      char32_t c = p_[pos_];
      // The delimiter is left unread so that the caller can tell ',' from '}'. Outside braces both
      // are ordinary characters.
      if (in_alt && (c == U',' || c == U'}')) break;
      ++pos_;
      switch (c) {
        case U'\\':
          if (pos_ >= p_.size()) return errors::Fail("unexpected end of pattern after escape");
          seq.push_back(Node{Glob::State::kRune, p_[pos_++]});
          break;
        case U'*':
          // Stars are taken in pairs from the left, so "***" becomes a kSuper followed by a kStar.
          if (pos_ < p_.size() && p_[pos_] == U'*') {
            ++pos_;
            seq.push_back(Node{Glob::State::kSuper});
          } else {
            seq.push_back(Node{Glob::State::kStar});
          }
          break;
        case U'?':
          seq.push_back(Node{Glob::State::kAny});
          break;
        case U'[': {
          auto cls = ParseClass();
          if (!cls) return errors::Fail(cls.error());
          seq.push_back(std::move(*cls));
          break;
        }
        case U'{': {
          Node alt{Glob::State::kSplit};
          while (true) {
            // ParseSeq(true) stops at a delimiter or at the end of the pattern. An empty
            // alternative is allowed: "{a,}" gives the sequences "a" and "", so the group may
            // match nothing.
            auto sub = ParseSeq(true);
            if (!sub) return sub;
            alt.alts.push_back(std::move(*sub));
            if (pos_ >= p_.size()) return errors::Fail("unexpected end of pattern in alternatives");
            if (p_[pos_++] == U'}') break;
          }
          seq.push_back(std::move(alt));
          break;
        }
        default:
          seq.push_back(Node{Glob::State::kRune, c});
      }
    }
    return seq;
  }

  errors::Result<Node> ParseClass() {
    Node cls{Glob::State::kClass};
    if (pos_ < p_.size() && p_[pos_] == U'!') {
      cls.negated = true;
      ++pos_;
    }
    // Reads one class member, taking the character after a backslash as it is, so "\]" can be
    // listed. Gives nullopt when the pattern ends first.
    auto read = [&]() -> std::optional<char32_t> {
      if (pos_ >= p_.size()) return std::nullopt;
      char32_t c = p_[pos_++];
      if (c == U'\\') {
        if (pos_ >= p_.size()) return std::nullopt;
        c = p_[pos_++];
      }
      return c;
    };
    while (true) {
      if (pos_ >= p_.size()) return errors::Fail("unexpected end of pattern in character class");
      // A ']' closes the class even in first place, so "[]" and "[!]" end with no ranges and fail
      // below.
      if (p_[pos_] == U']') {
        ++pos_;
        break;
      }
      auto lo = read();
      if (!lo) return errors::Fail("unexpected end of pattern in character class");
      char32_t hi = *lo;
      // A '-' makes a range only when a character other than ']' follows. "[a-c]" stores (a, c),
      // while "[a-]" stores a and '-' as two single characters.
      if (pos_ + 1 < p_.size() && p_[pos_] == U'-' && p_[pos_ + 1] != U']') {
        ++pos_;
        auto h = read();
        if (!h) return errors::Fail("unexpected end of pattern in character class");
        hi = *h;
        if (hi < *lo) return errors::Fail("invalid character range in class");
      }
      cls.ranges.emplace_back(*lo, hi);
    }
    if (cls.ranges.empty()) return errors::Fail("empty character class");
    return cls;
  }

  std::u32string_view p_;
  size_t pos_ = 0;
};

// Also true for an empty sequence, so an empty pattern becomes a literal that matches only the
// empty text.
bool AllRunes(const std::vector<Node>& seq) {
  for (const Node& n : seq) {
    if (n.kind != Glob::State::kRune) return false;
  }
  return true;
}

// Literal characters and stars only (no classes, alternatives or "?"), and no replacement
// character, which also stands for malformed input.
bool StarOnly(const std::vector<Node>& seq) {
  for (const Node& n : seq) {
    if (n.kind == Glob::State::kRune
            ? n.rune == 0xFFFD
            : n.kind != Glob::State::kStar && n.kind != Glob::State::kSuper) {
      return false;
    }
  }
  return true;
}

// Encodes the `rune` of each node without looking at its kind, so callers pass kRune nodes only.
std::string EncodeRunes(const std::vector<Node>& seq) {
  std::string out;
  for (const Node& n : seq) {
    char32_t r = n.rune;
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }
  return out;
}

// Pattern cache keyed by (separators, pattern). Patterns come from configuration, so the set is
// small in practice; the bound only guards against unbounded growth.
constexpr size_t kCacheLimit = 4096;

// Guards the map that Cache() returns; hold it for any use of that map.
std::mutex cache_mu;
std::map<std::pair<std::string, std::string>, std::shared_ptr<const Glob>, std::less<>>&
Cache() {
  // Allocated once and not freed, so the cache can still be used while other static objects are
  // being destroyed at exit.
  static auto* cache =
      new std::map<std::pair<std::string, std::string>, std::shared_ptr<const Glob>, std::less<>>;
  return *cache;
}

errors::Result<std::shared_ptr<const Glob>> Cached(std::string_view pattern,
                                                   std::string_view separators) {
  // The separators belong to the key because the same pattern compiles to a different Glob under
  // other separators.
  std::pair<std::string, std::string> key{std::string(separators), std::string(pattern)};
  {
    std::lock_guard lock(cache_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second;
  }
  // Compiled outside the lock so that a slow pattern does not hold up other threads. Two threads
  // may compile the same pattern; emplace keeps the first entry and both results are usable.
  // Failures are not stored, so a bad pattern is parsed again on each call.
  auto compiled = Glob::Compile(pattern, separators);
  if (!compiled) return compiled;
  std::lock_guard lock(cache_mu);
  // Drops the whole cache at the limit. Callers still matching keep their Glob alive through their
  // own shared_ptr.
  if (Cache().size() >= kCacheLimit) Cache().clear();
  Cache().emplace(std::move(key), *compiled);
  return compiled;
}

}  // namespace

errors::Result<std::shared_ptr<const Glob>> Glob::Compile(std::string_view pattern,
                                                          std::string_view separators) {
  std::u32string runes = DecodeAll(pattern);
  auto seq = Parser(runes).Parse();
  if (!seq) return errors::Fail(seq.error());

  // The constructor is private, so make_shared could not call it.
  auto g = std::shared_ptr<Glob>(new Glob());
  if (AllRunes(*seq)) {
    g->literal_ = true;
    g->text_ = EncodeRunes(*seq);
    return g;
  }
  g->seps_ = DecodeAll(separators);
  // With separators a star must check the characters it spans, which a plain substring search does
  // not do, so this form needs an empty set.
  if (g->seps_.empty() && StarOnly(*seq)) {
    g->star_only_ = true;
    // There is one more run than there are stars, and runs may be empty: "*ab*ab" gives "", "ab",
    // "ab". Matches relies on the first and last being the anchored ends.
    g->segments_.emplace_back();
    for (const Node& n : *seq) {
      if (n.kind == Glob::State::kRune) {
        g->segments_.back() += EncodeRunes({n});
      } else {
        g->segments_.emplace_back();
      }
    }
    return g;
  }
  auto& states = g->states_;
  auto add = [&](State s) {
    states.push_back(std::move(s));
    return static_cast<int>(states.size() - 1);
  };
  // Builds the states of `seq` right to left so each knows its successor.
  std::function<int(const std::vector<Node>&, int)> build = [&](const std::vector<Node>& nodes,
                                                                int next) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      State s;
      s.kind = it->kind;
      s.rune = it->rune;
      s.negated = it->negated;
      s.ranges = it->ranges;
      s.next = next;
      if (it->kind == State::kSplit) {
        // The branches share one successor, so they join again after the group.
        for (const auto& alt : it->alts) s.outs.push_back(build(alt, next));
      }
      next = add(std::move(s));
    }
    return next;
  };
  // The match state comes first because building runs backwards. For "a*" with separators, match
  // is 0, the star 1, and the rune 2, which is the start.
  int match = add(State{});
  g->start_ = build(*seq, match);
  return g;
}

bool Glob::Matches(std::string_view text) const {
  if (literal_) return text == text_;
  if (star_only_) {
    // The literal runs are whole UTF-8 characters, so comparing bytes finds them only at
    // character boundaries, and a star then spans whole characters.
    const std::string& first = segments_.front();
    const std::string& last = segments_.back();
    // The size check keeps the two ends from sharing characters: "a*a" needs two bytes, so "a"
    // fails although it both starts and ends with "a".
    if (text.size() < first.size() + last.size() || !text.starts_with(first) ||
        !text.ends_with(last)) {
      return false;
    }
    std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
    for (size_t i = 1; i + 1 < segments_.size(); ++i) {
      // Taking the leftmost hit leaves the most text for later runs, so no backtracking is needed.
      // For "*ab*ab" on "xabab" the middle is "xab", and "ab" is found at 1.
      size_t at = middle.find(segments_[i]);
      if (at == std::string_view::npos) return false;
      middle.remove_prefix(at + segments_[i].size());
    }
    return true;
  }
  // Follows all live states at once, one character at a time, so the work is bounded by text
  // length times pattern size.
  const size_t n = states_.size();
  std::vector<int> current, next;
  std::vector<size_t> mark(n, 0);
  size_t generation = 1;
  current.reserve(n);
  next.reserve(n);

  // Adds a state together with those reachable without reading a character. The mark keeps a state
  // from entering one list twice, which also bounds the recursion.
  auto add = [&](auto& self, std::vector<int>& list, int s) -> void {
    if (mark[s] == generation) return;
    mark[s] = generation;
    const State& st = states_[s];
    if (st.kind == State::kSplit) {
      for (int o : st.outs) self(self, list, o);
      return;
    }
    list.push_back(s);
    // A star may span nothing, so its successor is live at once.
    if (st.kind == State::kStar || st.kind == State::kSuper) self(self, list, st.next);
  };
  add(add, current, start_);

  auto is_sep = [this](const State&, char32_t c) {
    return seps_.find(c) != std::u32string::npos;
  };
  for (size_t pos = 0; pos < text.size() && !current.empty();) {
    char32_t c = DecodeRune(text, pos);
    // A new generation makes the old marks stale without clearing the vector.
    ++generation;
    next.clear();
    for (int s : current) {
      const State& st = states_[s];
      switch (st.kind) {
        case State::kRune:
          if (c == st.rune) add(add, next, st.next);
          break;
        case State::kAny:
          if (!is_sep(st, c)) add(add, next, st.next);
          break;
        case State::kClass: {
          bool in = false;
          for (auto [lo, hi] : st.ranges) in = in || (c >= lo && c <= hi);
          // Separators get no special treatment here: "[!a]" matches "/" even when "/" is a
          // separator.
          if (in != st.negated) add(add, next, st.next);
          break;
        }
        case State::kStar:
          if (!is_sep(st, c)) add(add, next, s);
          break;
        case State::kSuper:
          add(add, next, s);
          break;
        // The match state reads nothing, so it drops out when more text follows.
        default:
          break;
      }
    }
    std::swap(current, next);
  }
  for (int s : current) {
    if (states_[s].kind == State::kMatch) return true;
  }
  return false;
}

errors::Result<bool> MatchWithError(std::string_view pattern, std::string_view text,
                                    std::string_view separators) {
  auto compiled = Cached(pattern, separators);
  if (!compiled) return errors::Fail(compiled.error());
  return (*compiled)->Matches(text);
}

// Since failures are not cached, a pattern that does not compile logs a warning on every call.
bool Match(std::string_view pattern, std::string_view text, std::string_view separators) {
  auto matched = MatchWithError(pattern, text, separators);
  if (!matched) {
    log::Warn(fmt::format("failed to compile pattern {} due to error {}", pattern,
                          matched.error().message()));
    return false;
  }
  return *matched;
}

bool MatchStringInList(const std::vector<std::string>& list, std::string_view text,
                       std::string_view mode) {
  for (const std::string& entry : list) {
    if (mode == kRegexp) {
      // The length check keeps a lone "/" from counting as both slashes. An entry whose expression
      // does not match still falls through to the glob test.
      if (entry.size() >= 2 && entry.front() == '/' && entry.back() == '/' &&
          regex::Match(std::string_view(entry).substr(1, entry.size() - 2), text)) {
        return true;
      }
      if (Match(entry, text)) return true;
    } else if (mode == kGlob) {
      if (Match(entry, text)) return true;
    } else if (mode == kExact) {
      if (entry == text) return true;
    }
  }
  return false;
}

}  // namespace vuvedu::glob
