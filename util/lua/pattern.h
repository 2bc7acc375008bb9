// The string patterns of Lua 5.1 (character classes, sets, the quantifiers *, +, - and ?,
// anchors, captures and position captures, back references, %b and %f), matched by a bounded
// backtracking matcher (internal to util/lua).
//
// Patterns come from scripts: a pattern like ("a*"):rep(30) .. "b" backtracks for hours and
// ("a?"):rep(1e6) recurses a million levels deep. This matcher stops where a script could
// hang or exhaust the native stack: its recursion is limited to kMaxPatternDepth levels
// ("pattern too complex"), and every kStepsPerCheck steps it asks its caller whether to carry
// on, so that the caller's deadline holds inside one long match.
//
//   PatternMatcher m(subject, pattern, &KeepGoing, state);
//   size_t end = 0;
//   switch (m.Match(/*at=*/0, /*pattern_at=*/0, &end)) {
//     case MatchOutcome::kMatch: ...       // subject[0, end) matched; m.capture(i) for captures
//     case MatchOutcome::kNoMatch: ...
//     case MatchOutcome::kError: ...       // m.error(): a malformed pattern
//     case MatchOutcome::kStopped: ...     // KeepGoing said no
//   }
//
// The matcher holds only plain values (no owned memory), so that it may live in a function
// that the interpreter leaves with a long jump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vuvedu::lua {

inline constexpr int kMaxPatternCaptures = 32;
inline constexpr int kMaxPatternDepth = 200;
inline constexpr uint32_t kStepsPerCheck = 1024;

// The length of a capture that is still open, and of a position capture "()".
inline constexpr ptrdiff_t kCaptureOpen = -1;
inline constexpr ptrdiff_t kCapturePosition = -2;

struct PatternCapture {
  const char* init = nullptr;
  ptrdiff_t len = kCaptureOpen;
};

enum class MatchOutcome { kNoMatch, kMatch, kError, kStopped };

class PatternMatcher {
 public:
  using KeepGoing = bool (*)(void* arg);

  // `subject` and `pattern` must outlive the matcher. `keep_going` (with `arg`) is asked every
  // kStepsPerCheck steps; false stops the match with kStopped.
  PatternMatcher(std::string_view subject, std::string_view pattern, KeepGoing keep_going,
                 void* arg)
      : subject_(subject.data()),
        subject_end_(subject.data() + subject.size()),
        pattern_(pattern.data()),
        pattern_end_(pattern.data() + pattern.size()),
        keep_going_(keep_going),
        arg_(arg) {}

  // Matches the pattern from byte `pattern_at` on (past a leading "^" the caller handles)
  // against the subject from byte `at` on. On kMatch, `*end` is the offset just past the match
  // and the captures are those of this match. After kError or kStopped the matcher stays failed.
  MatchOutcome Match(size_t at, size_t pattern_at, size_t* end);

  // The number of captures of the last match, and each of them (0-based).
  int level() const { return level_; }
  const PatternCapture& capture(int i) const { return captures_[i]; }
  const char* subject() const { return subject_; }

  // What was wrong with the pattern, after kError.
  const char* error() const { return error_; }

 private:
  bool failed() const { return error_ != nullptr || stopped_; }
  const char* Fail(const char* message);
  bool Step();
  const char* DoMatch(const char* s, const char* p);
  const char* MatchItems(const char* s, const char* p);
  const char* ClassEnd(const char* p);
  bool SingleMatch(unsigned char c, const char* p, const char* ep) const;
  static bool MatchBracket(unsigned char c, const char* p, const char* ec);
  const char* MaxExpand(const char* s, const char* p, const char* ep);
  const char* MinExpand(const char* s, const char* p, const char* ep);
  const char* StartCapture(const char* s, const char* p, ptrdiff_t what);
  const char* EndCapture(const char* s, const char* p);
  const char* MatchBalance(const char* s, const char* p);
  const char* MatchBackReference(const char* s, char digit);

  const char* subject_;
  const char* subject_end_;
  const char* pattern_;
  const char* pattern_end_;
  KeepGoing keep_going_;
  void* arg_;
  int level_ = 0;
  int depth_ = 0;
  uint32_t steps_ = 0;
  bool stopped_ = false;
  const char* error_ = nullptr;
  PatternCapture captures_[kMaxPatternCaptures];
};

}  // namespace vuvedu::lua
