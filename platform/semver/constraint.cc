/*
 * Turns constraint text into alternatives, each a list of comparisons, and tests versions against
 * them. ParseConstraint rewrites hyphen ranges, cuts at "||", lets SplitTerms cut each alternative
 * into terms and ParseComparison read each term. One alternative is enough, but all of its
 * comparisons must hold. Check and Validate both ask Holds, so the verdict and the reasons follow
 * the same rules.
 */
#include "platform/semver/constraint.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace vuvedu::semver {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r";
  auto begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

bool IsWildcard(std::string_view segment) {
  return segment == "x" || segment == "X" || segment == "*";
}

// The comparisons of one alternative: separated by ",", or by blanks once a term holds more
// than its operator (so ">= 1.2" stays one term).
std::vector<std::string_view> SplitTerms(std::string_view alternative) {
  std::vector<std::string_view> terms;
  std::size_t start = std::string_view::npos;
  // `start` is npos between terms, so doubled or trailing commas add nothing.
  auto flush = [&](std::size_t end) {
    if (start != std::string_view::npos) {
      std::string_view term = Trim(alternative.substr(start, end - start));
      if (!term.empty()) terms.push_back(term);
    }
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < alternative.size(); ++i) {
    const char c = alternative[i];
    if (c == ',') {
      flush(i);
    } else if (c == ' ' || c == '\t') {
      if (start == std::string_view::npos) continue;
      std::string_view so_far = alternative.substr(start, i - start);
      // In ">= 1 <2" the blank at index 2 follows only ">=", so the term goes on; the blank at
      // index 4 follows ">= 1" and ends it. The last term, "<2", is pushed by the flush after the
      // loop.
      if (so_far.find_first_not_of("<>=!~^ \t") != std::string_view::npos) flush(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  flush(alternative.size());
  return terms;
}

errors::Result<Constraint::Comparison> ParseComparison(std::string_view term) {
  // The first match wins, so longer spellings must precede their prefixes: with ">" ahead of ">=",
  // the text ">=1" would leave "=1" as the version. The second column folds spellings together, so
  // Holds only has to know eight operators.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kOperators = {{
      {">=", ">="},
      {"<=", "<="},
      {"!=", "!="},
      {"=>", ">="},
      {"=<", "<="},
      {">", ">"},
      {"<", "<"},
      {"=", "="},
      {"~>", "~"},
      {"~", "~"},
      {"^", "^"},
  }};
  Constraint::Comparison out;
  // Stands when no operator matches. An unknown one such as "!" then stays in the version text,
  // where Parse refuses it.
  out.op = "=";
  for (const auto& [written, op] : kOperators) {
    if (term.starts_with(written)) {
      out.op = std::string(op);
      term.remove_prefix(written.size());
      break;
    }
  }
  std::string_view text = Trim(term);
  out.original = std::string(text);
  if (text.empty()) return errors::Fail("empty version");
  // The suffix is cut off first so that its dots are not counted as parts: "1.2.0-rc.1" has the
  // core "1.2.0" and three parts.
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  std::string_view suffix = text.substr(core.size());
  if (core.starts_with('v') || core.starts_with('V')) core.remove_prefix(1);
  std::string cleaned;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    std::string_view segment =
        core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (segment.empty()) return errors::Fail("empty version part");
    // Numbers after a wildcard are dropped: "1.x.3" gives cleaned "1" and parts 1. Empty segments
    // are still refused there, as in "1.x.".
    if (IsWildcard(segment)) {
      out.wildcard = true;
    } else if (!out.wildcard) {
      if (!cleaned.empty()) cleaned += '.';
      cleaned += segment;
      ++parts;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.parts = parts;
  // With a leading wildcard `cleaned` is empty, which Parse would refuse, so `version` stays as
  // constructed and Holds looks at parts instead.
  if (parts == 0) return out;
  if (!out.wildcard) cleaned += suffix;
  auto version = Parse(cleaned);
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);
  return out;
}

Version Bump(const Version& v, int part) {
  if (part == 0) return {v.major + 1, 0, 0, "", ""};
  if (part == 1) return {v.major, v.minor + 1, 0, "", ""};
  return {v.major, v.minor, v.patch + 1, "", ""};
}

// Whether `v` satisfies `c`; when not and `why` is given, the reason.
bool Holds(const Constraint::Comparison& c, const Version& v, std::string* why) {
  const std::string shown = v.String();
  // `fail` and `outside` both return false, so "condition || fail(...)" builds a message only when
  // the condition does not hold. `fail` spells the relation out, while `outside` quotes operator
  // and version, as for "^3.1".
  auto fail = [&](std::string_view verb) {
    if (why != nullptr) *why = fmt::format("{} {} {}", shown, verb, c.original);
    return false;
  };
  auto outside = [&] {
    if (why != nullptr) *why = fmt::format("{} does not satisfy {}{}", shown, c.op, c.original);
    return false;
  };
  // Comes before every operator, so 2.0.0-rc.1 is refused by ">= 1.2" although it sorts higher,
  // and by "*" as well.
  if (!v.prerelease.empty() && c.version.prerelease.empty()) {
    if (why != nullptr) {
      *why = fmt::format(
          "{} is a prerelease version and the constraint is only looking for release versions",
          shown);
    }
    return false;
  }
  if (c.parts == 0) {
    // "*": every version, for the operators that include it.
    if (c.op == "=" || c.op == ">=" || c.op == "~" || c.op == "^") return true;
    return outside();
  }
  // Build metadata takes no part in the comparison, so 1.2.3+b satisfies "= 1.2.3".
  const auto cmp = Compare(v, c.version);
  const Version& base = c.version;
  if (c.op == "^") {
    // Picks the number whose change ends the range: "^0.2.3" stops at 0.3.0 and "^0.0.3" at 0.0.4.
    // The parts tests cover zeros given without the rest: "^0" stops at 1.0.0 and "^0.0" at 0.1.0.
    int part = 2;
    if (base.major > 0 || c.parts == 1) {
      part = 0;
    } else if (base.minor > 0 || c.parts == 2) {
      part = 1;
    }
    return (cmp >= 0 && v < Bump(base, part)) || outside();
  }
  if (c.op == "~") {
    return (cmp >= 0 && v < Bump(base, c.parts == 1 ? 0 : 1)) || outside();
  }
  // A series ("1.2", "1.x"): [base, next) for "=", and its complement or edges for the rest
  // ("<= 1.2" takes in 1.2.9, "> 1.2" starts at 1.3.0).
  const bool series = c.parts < 3;
  if (series) {
    // Here parts is 1 or 2, as 0 returned above: "1.x" gives 2.0.0 and "1.2" gives 1.3.0.
    const Version next = Bump(base, c.parts - 1);
    const bool in = cmp >= 0 && v < next;
    if (c.op == "=") return in || fail("is not equal to");
    if (c.op == "!=") return !in || fail("is equal to");
    if (c.op == ">") return !(v < next) || fail("is less than or equal to");
    if (c.op == "<=") return v < next || fail("is greater than");
  }
  // "<" and ">=" reach this point for a series too, since its lowest version, `base`, is the edge
  // they need: "< 1.2" excludes 1.2.0 and ">= 1.2" admits it.
  if (c.op == "=") return cmp == 0 || fail("is not equal to");
  if (c.op == "!=") return cmp != 0 || fail("is equal to");
  if (c.op == ">") return cmp > 0 || fail("is less than or equal to");
  if (c.op == "<") return cmp < 0 || fail("is greater than or equal to");
  if (c.op == ">=") return cmp >= 0 || fail("is less than");
  return cmp <= 0 || fail("is greater than");
}

}  // namespace

bool Constraint::Check(const Version& v) const {
  for (const auto& all : alternatives_) {
    bool holds = true;
    for (const auto& c : all) {
      if (!Holds(c, v, nullptr)) {
        holds = false;
        break;
      }
    }
    if (holds) return true;
  }
  return false;
}

std::vector<std::string> Constraint::Validate(const Version& v) const {
  std::vector<std::string> reasons;
  for (const auto& all : alternatives_) {
    std::vector<std::string> these;
    for (const auto& c : all) {
      std::string why;
      if (!Holds(c, v, &why)) these.push_back(std::move(why));
    }
    // One satisfied alternative settles the matter, so reasons gathered from earlier ones are
    // discarded.
    if (these.empty()) return {};
    for (auto& r : these) reasons.push_back(std::move(r));
  }
  return reasons;
}

// A hyphen range "A - B" (blanks around the hyphen) as the comparisons it stands for,
// ">= A, <= B ". Texts without one come back unchanged.
std::string ExpandHyphenRanges(std::string_view text) {
  // The hyphen counts as a version character so that "1.0.0-rc.1" stays whole; only blanks on both
  // sides make it a range.
  auto version_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
           c == '*';
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t dash = text.find(" -", i);
    if (dash == std::string_view::npos) break;
    // The version before the blanks and the one after them.
    std::size_t a_end = dash;
    while (a_end > i && (text[a_end - 1] == ' ' || text[a_end - 1] == '\t')) --a_end;
    // The scan back stops at `i`, because everything before it is already in `out`.
    std::size_t a_begin = a_end;
    while (a_begin > i && version_char(text[a_begin - 1])) --a_begin;
    std::size_t b_begin = dash + 2;
    bool spaced = b_begin < text.size() && (text[b_begin] == ' ' || text[b_begin] == '\t');
    while (b_begin < text.size() && (text[b_begin] == ' ' || text[b_begin] == '\t')) ++b_begin;
    std::size_t b_end = b_begin;
    while (b_end < text.size() && version_char(text[b_end])) ++b_end;
    // No range without a blank after the hyphen, with a side missing, or when the left side does
    // not begin with a digit after an optional "v". The text is then copied up to and including
    // the hyphen and the search resumes behind it.
    if (!spaced || a_begin == a_end || b_begin == b_end ||
        !std::isdigit(static_cast<unsigned char>(text[a_begin] == 'v' ? text[a_begin + 1] : text[a_begin]))) {
      out.append(text.substr(i, dash + 2 - i));
      i = dash + 2;
      continue;
    }
    std::size_t lead = a_begin;
    while (lead > i && (text[lead - 1] == ' ' || text[lead - 1] == '\t')) --lead;
    std::size_t trail = b_end;
    while (trail < text.size() && (text[trail] == ' ' || text[trail] == '\t')) ++trail;
    out.append(text.substr(i, lead - i));
    // The closing blank replaces those skipped after B: "1.2 - 1.4 || 3" becomes ">= 1.2, <= 1.4
    // || 3".
    out += fmt::format(">= {}, <= {} ", text.substr(a_begin, a_end - a_begin),
                       text.substr(b_begin, b_end - b_begin));
    i = trail;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

errors::Result<Constraint> ParseConstraint(std::string_view original) {
  Constraint out;
  out.text_ = std::string(original);
  // Must outlive the loop, since `text`, the alternatives and the terms are all views into it.
  const std::string expanded = ExpandHyphenRanges(original);
  std::string_view text = expanded;
  auto improper = [&] { return errors::Fail("improper constraint: {}", text); };
  std::size_t start = 0;
  while (true) {
    std::size_t bar = text.find("||", start);
    std::string_view alternative =
        text.substr(start, bar == std::string_view::npos ? bar : bar - start);
    std::vector<Constraint::Comparison> all;
    for (std::string_view term : SplitTerms(alternative)) {
      auto parsed = ParseComparison(term);
      if (!parsed) return improper();
      all.push_back(std::move(*parsed));
    }
    // Refuses "", "||" and "1.2 ||". An empty list would otherwise hold for every version in
    // Check.
    if (all.empty()) return improper();
    out.alternatives_.push_back(std::move(all));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return out;
}

}  // namespace vuvedu::semver
