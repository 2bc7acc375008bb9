/*
 * Turns label and field selector text, or a JSON label selector, into lists of terms and tests
 * objects against them by requiring every term to hold. For labels, one Lexer is shared by
 * ParseSelector and ParseRequirement: each requirement call stops just before the separator, which
 * the outer loop then consumes. Requirement::Matches looks values up by binary search, so whoever
 * builds a Requirement must leave its values sorted. Field selectors take a separate path: two
 * passes over the text handle backslash escapes, and matching compares the text form of a JSON
 * field. Failures come back as error results with a message.
 */
#include "platform/kube/labels.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {
namespace {

// The cast matters because passing a negative char to std::isalnum is undefined behaviour, and
// bytes above 127 are negative where char is signed.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Shared by label keys and label values; `what` only names the checked part in the message. The
// empty check has to come first because front() and back() need at least one character.
errors::Status ValidateName(std::string_view name, std::string_view what) {
  if (name.empty()) return errors::Fail("{} must be non-empty", what);
  if (name.size() > 63) return errors::Fail("{} must be no more than 63 characters", what);
  if (!IsAlnum(name.front()) || !IsAlnum(name.back())) {
    return errors::Fail("{} {:?} must begin and end with an alphanumeric character", what,
                        std::string(name));
  }
  for (char c : name) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') {
      return errors::Fail("{} {:?} may contain only alphanumerics, '-', '_' and '.'", what,
                          std::string(name));
    }
  }
  return {};
}

// Splits selector text into tokens: words, operators, parentheses and commas.
struct Lexer {
  // Tokens are views into this text, so the underlying characters must outlive the lexer and each
  // token taken from it.
  std::string_view text;
  size_t pos = 0;

  static bool IsSpecial(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == '(' || c == ')' || c == '=' ||
           c == '!' || c == '<' || c == '>';
  }

  // Returns the next token without consuming it.
  std::string_view Peek() {
    // Runs the real scanner and rewinds, so Peek and Next can't disagree about where a token ends.
    size_t saved = pos;
    std::string_view tok = Next();
    pos = saved;
    return tok;
  }

  // An empty result means end of input and nothing else, since any other path consumes at least
  // one character. The parser relies on this to detect the end.
  std::string_view Next() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) return {};
    size_t start = pos;
    char c = text[pos];
    // Takes a following '=' greedily, so "a!=b" gives "a", "!=", "b", while "!a" gives "!" and
    // "a".
    if (c == '=' || c == '!') {
      ++pos;
      if (pos < text.size() && text[pos] == '=') ++pos;
      return text.substr(start, pos - start);
    }
    // These are single-character tokens, so "a>=5" yields ">" then "=", which ParseRequirement
    // rejects because "=" is not a value.
    if (c == ',' || c == '(' || c == ')' || c == '<' || c == '>') {
      ++pos;
      return text.substr(start, 1);
    }
    while (pos < text.size() && !IsSpecial(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }
  bool AtEnd() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos >= text.size();
  }
};

// Checking the first character is enough: Next returns either an operator token, which starts with
// a special character, or a run with none in it.
bool IsWord(std::string_view tok) { return !tok.empty() && !Lexer::IsSpecial(tok.front()); }

errors::Error ParseError(std::string_view detail) {
  return errors::New("unable to parse requirement: {}", detail);
}

// Consumes exactly one requirement and leaves a following comma or stray token unread for
// ParseSelector to judge.
errors::Result<Requirement> ParseRequirement(Lexer& lex) {
  Requirement req;
  std::string_view tok = lex.Next();
  bool negated = false;
  if (tok == "!") {
    negated = true;
    tok = lex.Next();
  }
  if (!IsWord(tok)) {
    return errors::Fail(ParseError(fmt::format("found '{}', expected: identifier", tok)));
  }
  req.key = std::string(tok);
  if (auto st = ValidateLabelKey(req.key); !st)
    return errors::Fail(ParseError(st.error().message()));
  // Peeked rather than consumed, because after a bare "key" or "!key" this token may be the comma
  // that separates requirements.
  std::string_view op = lex.Peek();
  if (negated) {
    if (!op.empty() && op != ",") {
      return errors::Fail(
          ParseError(fmt::format("found '{}', expected: ',' or end of string", op)));
    }
    req.op = Operator::kDoesNotExist;
    return req;
  }
  if (op.empty() || op == ",") {
    req.op = Operator::kExists;
    return req;
  }
  lex.Next();
  if (op == "in" || op == "notin") {
    req.op = op == "in" ? Operator::kIn : Operator::kNotIn;
    if (lex.Next() != "(") return errors::Fail(ParseError("found no '(' after in/notin"));
    // An empty slot between separators counts as an empty value. For "(a,,b)" the values are "a",
    // "" and "b"; for "(a,)" they are "a" and "". Input that ends before ")" yields an empty token
    // and fails below.
    while (true) {
      std::string_view v = lex.Next();
      if (v == ")" && req.values.empty()) break;  // "in ()" is a set with the empty value only
      if (v == "," || v == ")") {
        req.values.emplace_back();
      } else if (IsWord(v)) {
        req.values.emplace_back(v);
        v = lex.Next();
      } else {
        return errors::Fail(
            ParseError(fmt::format("found '{}', expected: ',', ')' or identifier", v)));
      }
      if (v == ")") break;
      if (v != ",") {
        return errors::Fail(ParseError(fmt::format("found '{}', expected: ',' or ')'", v)));
      }
    }
    if (req.values.empty()) req.values.emplace_back();
  } else if (op == "=" || op == "==" || op == "!=" || op == ">" || op == "<") {
    req.op = op == "!="  ? Operator::kNotEquals
             : op == ">" ? Operator::kGreaterThan
             : op == "<" ? Operator::kLessThan
                         : Operator::kEquals;
    std::string_view v = lex.Peek();
    if (IsWord(v)) {
      lex.Next();
      req.values.emplace_back(v);
    } else if (v.empty() || v == ",") {
      req.values.emplace_back();
    } else {
      return errors::Fail(ParseError(fmt::format("found '{}', expected: identifier", v)));
    }
    if (req.op == Operator::kGreaterThan || req.op == Operator::kLessThan) {
      char* end = nullptr;
      std::strtoll(req.values[0].c_str(), &end, 10);
      // The empty test is needed separately, because strtoll on "" also leaves end at the
      // terminator. "5x" fails because end stops at 'x'.
      if (req.values[0].empty() || *end != '\0') {
        return errors::Fail(ParseError(fmt::format(
            "for 'Gt', 'Lt' operators, the value must be an integer, got {:?}", req.values[0])));
      }
    }
  } else {
    return errors::Fail(
        ParseError(fmt::format("found '{}', expected: in, notin, =, ==, !=, gt, lt", op)));
  }
  // Integer bounds skip the label value check, which would reject a negative bound such as "-5"
  // for not starting with an alphanumeric.
  if (req.op != Operator::kGreaterThan && req.op != Operator::kLessThan) {
    for (const auto& v : req.values) {
      if (auto st = ValidateLabelValue(v); !st)
        return errors::Fail(ParseError(st.error().message()));
    }
  }
  // Matches needs sorted values for its binary search, and std::unique only removes adjacent
  // duplicates, so sorting comes first. "in (b,a,b)" ends as a, b.
  std::sort(req.values.begin(), req.values.end());
  req.values.erase(std::unique(req.values.begin(), req.values.end()), req.values.end());
  return req;
}

void SortRequirements(std::vector<Requirement>& reqs) {
  // Stable, so several requirements on one key keep their given order and the printed form is
  // predictable.
  std::stable_sort(reqs.begin(), reqs.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
}

}  // namespace

errors::Status ValidateLabelKey(std::string_view key) {
  std::string_view name = key;
  // Splits at the first slash: "example.com/role" gives prefix "example.com" and name "role". A
  // second slash lands in the name, where ValidateName rejects it.
  if (auto slash = key.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 253) {
      return errors::Fail("prefix part of key {:?} must be a DNS subdomain", std::string(key));
    }
    // Uppercase letters are refused here although the name part accepts them.
    for (char c : prefix) {
      if (!(std::islower(static_cast<unsigned char>(c)) ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
        return errors::Fail("prefix part of key {:?} must be a lowercase DNS subdomain",
                            std::string(key));
      }
    }
  }
  return ValidateName(name, "name part of key");
}

errors::Status ValidateLabelValue(std::string_view value) {
  // An empty value is legal for a label, but ValidateName would reject it.
  if (value.empty()) return {};
  return ValidateName(value, "label value");
}

bool Requirement::Matches(const Labels& labels) const {
  auto it = labels.find(key);
  bool has = it != labels.end();
  // Testing `has` first keeps the lambda from dereferencing the end iterator.
  auto in_values = [&] {
    return has && std::binary_search(values.begin(), values.end(), it->second);
  };
  switch (op) {
    case Operator::kEquals:
    case Operator::kIn:
      return in_values();
    case Operator::kNotEquals:
    case Operator::kNotIn:
      // A missing label satisfies the negative operators: "tier!=front" matches an object without
      // a tier label.
      return !in_values();
    case Operator::kExists:
      return has;
    case Operator::kDoesNotExist:
      return !has;
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      // Unlike the negative operators, a comparison fails when the label is absent.
      if (!has || values.empty()) return false;
      char* end = nullptr;
      long long have = std::strtoll(it->second.c_str(), &end, 10);
      // A label value that isn't entirely an integer matches neither operator. Comparison is
      // numeric, so "10" is greater than "9".
      if (it->second.empty() || *end != '\0') return false;
      // No end check here, as ParseRequirement has already refused bounds that are not integers.
      long long want = std::strtoll(values[0].c_str(), nullptr, 10);
      return op == Operator::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

// Empty values survive a round trip: the values "" and "a" print as "key in (,a)", which
// ParseRequirement reads back as the same two.
std::string Requirement::String() const {
  auto joined = [&] { return fmt::format("{}", fmt::join(values, ",")); };
  switch (op) {
    case Operator::kEquals:
      return key + "=" + (values.empty() ? "" : values[0]);
    case Operator::kNotEquals:
      return key + "!=" + (values.empty() ? "" : values[0]);
    case Operator::kIn:
      return key + " in (" + joined() + ")";
    case Operator::kNotIn:
      return key + " notin (" + joined() + ")";
    case Operator::kExists:
      return key;
    case Operator::kDoesNotExist:
      return "!" + key;
    case Operator::kGreaterThan:
      return key + ">" + (values.empty() ? "" : values[0]);
    case Operator::kLessThan:
      return key + "<" + (values.empty() ? "" : values[0]);
  }
  return key;
}

Selector::Selector(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {
  // Sorting here gives every construction path that passes requirements the same key order, so
  // "b,a=1" prints as "a=1,b". It can't change the match result, as all terms must hold.
  SortRequirements(requirements_);
}

bool Selector::Matches(const Labels& labels) const {
  // all_of is true for an empty list, which is what makes the default selector match everything.
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

bool Selector::MatchesObject(const nlohmann::json& object) const {
  // Gives the same answer as the general path but avoids building a label map.
  if (requirements_.empty()) return true;
  return Matches(LabelsOf(object));
}

std::string Selector::String() const {
  std::vector<std::string> parts;
  parts.reserve(requirements_.size());
  for (const auto& r : requirements_) parts.push_back(r.String());
  return fmt::format("{}", fmt::join(parts, ","));
}

errors::Result<Selector> ParseSelector(std::string_view text) {
  Lexer lex{text};
  std::vector<Requirement> reqs;
  // Blank text must be caught here, since ParseRequirement insists on an identifier.
  if (lex.AtEnd()) return Selector();
  while (true) {
    auto req = ParseRequirement(lex);
    if (!req) return std::unexpected(req.error());
    reqs.push_back(std::move(*req));
    // A comma commits to another requirement, so "a," fails in the next ParseRequirement call. In
    // "a=b c" the separator read is "c", which is reported below.
    std::string_view sep = lex.Next();
    if (sep.empty()) break;
    if (sep != ",") {
      return errors::Fail(
          ParseError(fmt::format("found '{}', expected: ',' or end of string", sep)));
    }
  }
  return Selector(std::move(reqs));
}

// Keys and values are taken as given, without validation. An empty set yields a selector that
// matches everything.
Selector SelectorFromSet(const Labels& set) {
  std::vector<Requirement> reqs;
  for (const auto& [k, v] : set) reqs.push_back({k, Operator::kEquals, {v}});
  return Selector(std::move(reqs));
}

errors::Result<Selector> SelectorFromLabelSelector(const nlohmann::json& ls, bool* nothing) {
  // For a null input the returned selector is the empty one, which by itself matches everything,
  // so callers must consult this flag to tell the two cases apart.
  if (nothing) *nothing = ls.is_null();
  if (ls.is_null() || !ls.is_object()) return Selector();
  std::vector<Requirement> reqs;
  if (auto it = ls.find("matchLabels"); it != ls.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return errors::Fail("matchLabels value of {:?} is not a string", k);
      if (auto st = ValidateLabelKey(k); !st) return std::unexpected(st.error());
      if (auto st = ValidateLabelValue(v.get<std::string>()); !st)
        return std::unexpected(st.error());
      reqs.push_back({k, Operator::kEquals, {v.get<std::string>()}});
    }
  }
  if (auto it = ls.find("matchExpressions"); it != ls.end() && it->is_array()) {
    for (const auto& e : *it) {
      Requirement r;
      r.key = jsonread::String(e, "key");
      if (auto st = ValidateLabelKey(r.key); !st) return std::unexpected(st.error());
      std::string op = jsonread::String(e, "operator");
      if (auto vs = e.find("values"); vs != e.end() && vs->is_array()) {
        for (const auto& v : *vs) {
          // Other JSON types are dropped, so an "In" expression whose values are [1] ends up with
          // an empty list and fails below.
          if (v.is_string()) r.values.push_back(v.get<std::string>());
        }
      }
      // Names are case-sensitive and differ from the text syntax: "in" is refused here, and there
      // is no form for the > and < operators.
      if (op == "In")
        r.op = Operator::kIn;
      else if (op == "NotIn")
        r.op = Operator::kNotIn;
      else if (op == "Exists")
        r.op = Operator::kExists;
      else if (op == "DoesNotExist")
        r.op = Operator::kDoesNotExist;
      else
        return errors::Fail("{:?} is not a valid label selector operator", op);
      bool needs_values = r.op == Operator::kIn || r.op == Operator::kNotIn;
      // Stricter than the text syntax, where "in ()" stands for one empty value.
      if (needs_values && r.values.empty()) {
        return errors::Fail("for 'in', 'notin' operators, values set can't be empty");
      }
      if (!needs_values && !r.values.empty()) {
        return errors::Fail("values set must be empty for exists and does not exist");
      }
      // Required by the binary search in Requirement::Matches. Duplicates stay, which affects only
      // the printed form.
      std::sort(r.values.begin(), r.values.end());
      reqs.push_back(std::move(r));
    }
  }
  return Selector(std::move(reqs));
}

Labels LabelsOf(const nlohmann::json& object) {
  return jsonread::StringMap(object, {"metadata", "labels"});
}

namespace {

// Walks the dotted path one object key at a time. A missing key, a null, or a step into something
// that isn't an object all read as "", so "a.b=" matches an object without that field.
std::string FieldText(const nlohmann::json& object, std::string_view path) {
  const nlohmann::json* cur = &object;
  size_t start = 0;
  // The <= lets a trailing dot produce a last, empty part: "a." looks up the key "" inside a
  // instead of returning a itself.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  // Gives the JSON text, so true compares as "true" and 3 as "3".
  return cur->dump();
}

// Inverse of the unescaping in ParseFieldSelector: the value "x,y" is written as "x\,y" and so
// isn't split when parsed again.
std::string EscapeFieldValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool FieldSelector::MatchesObject(const nlohmann::json& object) const {
  for (const auto& t : terms_) {
    bool eq = FieldText(object, t.field) == t.value;
    // A term fails when equality and negation agree: equal but negated, or different and not
    // negated. A missing field reads as "" and therefore satisfies "a!=b".
    if (eq == t.negate) return false;
  }
  return true;
}

// The pointer refers into terms_, so it is valid only while this selector lives and isn't assigned
// to. The first equality term for the field wins; a non-null result may still point to an empty
// string.
const std::string* FieldSelector::RequiredValue(std::string_view field) const {
  for (const auto& t : terms_) {
    if (!t.negate && t.field == field) return &t.value;
  }
  return nullptr;
}

std::string FieldSelector::String() const {
  std::vector<std::string> parts;
  for (const auto& t : terms_) {
    parts.push_back(t.field + (t.negate ? "!=" : "=") + EscapeFieldValue(t.value));
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

// For "a=x\,y,b!=z" the first pass yields the pieces "a=x\,y" and "b!=z"; the second turns them
// into a equal to "x,y" and b not equal to "z".
errors::Result<FieldSelector> ParseFieldSelector(std::string_view text) {
  std::vector<FieldSelector::Term> terms;
  std::string cur;
  std::vector<std::string> raw;
  // Split on unescaped commas, keeping escapes for the second pass.
  for (size_t i = 0; i < text.size(); ++i) {
    // Copies the backslash and its follower together so an escaped comma can't reach the split
    // branch. A backslash at the very end is kept as an ordinary character.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur.push_back(text[i]);
      cur.push_back(text[++i]);
    } else if (text[i] == ',') {
      raw.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(text[i]);
    }
  }
  if (!cur.empty() || !raw.empty()) raw.push_back(std::move(cur));
  for (const auto& part : raw) {
    // Leading, trailing and doubled commas are tolerated, unlike in label selectors.
    if (part.empty()) continue;
    FieldSelector::Term term;
    size_t i = 0;
    while (i < part.size() && part[i] != '=' && part[i] != '!') ++i;
    term.field = part.substr(0, i);
    // Rejects "abc" (no operator) and "=x" (no field), and guarantees that part[i] exists for the
    // tests below.
    if (i >= part.size() || term.field.empty()) {
      return errors::Fail("invalid selector: '{}'; can't understand '{}'", std::string(text), part);
    }
    // Two-character operators are tried before "=", otherwise "a==b" would get the value "=b".
    if (part.compare(i, 2, "!=") == 0) {
      term.negate = true;
      i += 2;
    } else if (part.compare(i, 2, "==") == 0) {
      i += 2;
    } else if (part[i] == '=') {
      i += 1;
    } else {
      // Reached for a '!' without '=' after it, as in "a!b".
      return errors::Fail("invalid selector: '{}'; can't understand '{}'", std::string(text), part);
    }
    // Everything after the operator belongs to the value, so "a=b=c" gives "b=c" even without an
    // escape.
    for (; i < part.size(); ++i) {
      if (part[i] == '\\' && i + 1 < part.size()) {
        term.value.push_back(part[++i]);
      } else {
        term.value.push_back(part[i]);
      }
    }
    terms.push_back(std::move(term));
  }
  return FieldSelector(std::move(terms));
}

}  // namespace vuvedu::kube
