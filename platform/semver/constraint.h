// Semantic-version constraints: whether a version lies within the bounds a text names, as the
// template function semverCompare, the API server's client version check and the Git webhook's
// revision matching ask.
//
//   auto c = semver::ParseConstraint(">= 1.2, < 2 || ^3.1");
//   if (!c) ...                                     // "improper constraint: ..."
//   bool ok = c->Check(*semver::Parse("1.4.0"));    // true
//   auto why = c->Validate(*semver::Parse("1.1.0"));
//   // {"1.1.0 is less than 1.2", "1.1.0 does not satisfy ^3.1"}
//
// Syntax: alternatives separated by "||", each a list of comparisons that must all hold,
// separated by "," or blanks. A comparison is an operator and a version:
//   "=" (or none), "!=", ">", "<", ">=" (or "=>"), "<=" (or "=<")
//   "~" (or "~>"): at least the version, below the next minor (the next major when only the
//                  major is given): "~1.2.3" is >= 1.2.3, < 1.3.0
//   "^":           at least the version, below the next change of its first non-zero part:
//                  "^1.2" is >= 1.2.0, < 2.0.0; "^0.2.3" is >= 0.2.3, < 0.3.0
// A version may stop after its major or minor number, or carry "x", "X" or "*" in their
// place: "1.2" and "1.2.x" with "=" (or no operator) mean the whole 1.2 series; "*" alone
// matches every version. A leading "v" is allowed. A pre-release version satisfies only
// comparisons whose own version names a pre-release.
//
// A parsed constraint is a plain value: copy it, share it between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/semver/semver.h"
#include "util/errors/errors.h"

namespace vuvedu::semver {

class Constraint {
 public:
  // True when every comparison of at least one alternative holds for `v`.
  bool Check(const Version& v) const;

  // Why `v` fails: for each alternative, one reason per comparison that does not hold
  // ("1.3.9 is less than 1.4.0", "2.0.0-rc.1 is a prerelease version and the constraint is only
  // looking for release versions"). Empty when `v` satisfies the constraint.
  std::vector<std::string> Validate(const Version& v) const;

  // The text the constraint was parsed from.
  const std::string& String() const { return text_; }

  struct Comparison {
    std::string op;         // one of "=", "!=", ">", "<", ">=", "<=", "~", "^"
    Version version;        // missing parts as 0
    int parts = 3;          // numbers given before the first wildcard or the end (0 to 3)
    bool wildcard = false;  // "x", "X" or "*" in place of a number
    std::string original;   // the version as written
  };

 private:
  friend errors::Result<Constraint> ParseConstraint(std::string_view text);
  std::string text_;
  std::vector<std::vector<Comparison>> alternatives_;
};

// Reads a constraint. Error: "improper constraint: <text>" for an empty text, an unknown
// operator or a version that does not read.
errors::Result<Constraint> ParseConstraint(std::string_view text);

}  // namespace vuvedu::semver
