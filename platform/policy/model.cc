/*
 * Turns the text of a model into its request, policy and role assertions, its effect and the terms
 * of its match condition. Parse walks the lines once and fills the model, but keeps the condition
 * as text until the end, so the sections may come in any order. The condition is then split into
 * tokens, and ConditionParser resolves each name in it to a position in the lists already read.
 * The first error ends the parse and is returned, so a caller never gets a half-filled model. Rule
 * types are later looked up by key in the same lists.
 */
#include "platform/policy/model.h"

#include <cctype>
#include <map>
#include <set>

namespace vuvedu::policy {
namespace {

// Returns a view into the argument, so the result lives only as long as the text behind it. The
// casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Dots are refused, which lets ParseOperand split "r.sub" at its dot without doubt about where the
// key ends.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

errors::Result<std::vector<std::string>> FieldNames(std::string_view value, int line) {
  std::vector<std::string> fields;
  std::set<std::string_view> seen;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    // For the last name `comma` is npos and the count is huge, but substr cuts it to the end of
    // the text.
    std::string_view name = TrimBlanks(value.substr(start, comma - start));
    // Also catches empty names, so an empty value, "a,,b" and a trailing comma are refused.
    if (!IsIdentifier(name)) {
      return errors::Fail("model line {}: {:?} is not a value name", line, std::string(name));
    }
    // "_" marks a value without a usable name and may repeat, as in "sub, _, _"; ParseOperand
    // refuses to refer to it. Other names must be unique for an operand to mean one position.
    if (name != "_" && !seen.insert(name).second) {
      return errors::Fail("model line {}: value name {:?} appears twice", line, std::string(name));
    }
    fields.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

// Tokens of a match condition: names (with their dots), "(", ")", ",", "&&", "==".
errors::Result<std::vector<std::string>> Tokenize(std::string_view text) {
  // "g(r.sub, p.sub)" becomes the six tokens g, (, r.sub, the comma, p.sub and ). Dotted names
  // stay whole here and are taken apart in ParseOperand.
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')' || c == ',') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (text.substr(i, 2) == "&&" || text.substr(i, 2) == "==") {
      // At the last character the two-character view holds just one, so a lone "&" or "=" at the
      // end matches neither operator and falls through to the error.
      tokens.emplace_back(text.substr(i, 2));
      i += 2;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      // A name may start with a digit here, but not with a dot. Whether it refers to something is
      // decided by the parser.
      size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                                 text[i] == '_' || text[i] == '.')) {
        ++i;
      }
      tokens.emplace_back(text.substr(start, i - start));
    } else {
      return errors::Fail("model: match condition: unexpected character {:?} at offset {}",
                          std::string(1, c), i);
    }
  }
  return tokens;
}

// Reads terms joined by "&&", each either name(operand, operand) or operand == operand; there is
// no "or", negation or nesting. It works left to right with `pos_` as the next unread token. The
// assertions are held by reference, so they must outlive the parser and stay unchanged while it
// runs.
class ConditionParser {
 public:
  ConditionParser(std::vector<std::string> tokens, const Assertion& request,
                  const std::vector<Assertion>& policies, const std::vector<Assertion>& roles)
      : tokens_(std::move(tokens)), request_(request), policies_(policies), roles_(roles) {}

  errors::Result<std::vector<Term>> Parse() {
    std::vector<Term> terms;
    while (true) {
      auto term = ParseTerm();
      if (!term) return std::unexpected(term.error());
      terms.push_back(std::move(*term));
      // The end is accepted only right after a complete term. With a trailing "&&" the loop goes
      // round again and ParseOperand reports the missing operand.
      if (pos_ == tokens_.size()) break;
      if (tokens_[pos_] != "&&") return Fail("expected \"&&\" before {:?}", tokens_[pos_]);
      ++pos_;
    }
    return terms;
  }

  // The policy key every `p.` operand names (0 when none does).
  int policy() const { return policy_ < 0 ? 0 : policy_; }

 private:
  template <typename... Args>
  std::unexpected<errors::Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
    return errors::Fail(errors::Error::Wrap(
        "model: match condition", errors::Error(fmt::format(format, std::forward<Args>(args)...))));
  }

  // The pointer stays valid after `pos_` moves on because the token list does not change during
  // parsing.
  const std::string* Next() { return pos_ < tokens_.size() ? &tokens_[pos_++] : nullptr; }

  // Moves on only when the token matches, so after a refusal `pos_` still points at the unexpected
  // token.
  bool Accept(std::string_view token) {
    if (pos_ < tokens_.size() && tokens_[pos_] == token) {
      ++pos_;
      return true;
    }
    return false;
  }

  errors::Result<Operand> ParseOperand() {
    const std::string* token = Next();
    if (!token) return Fail("missing operand at the end");
    size_t dot = token->find('.');
    // Exactly one dot is required: both "sub" and "r.sub.x" are refused.
    if (dot == std::string::npos || token->find('.', dot + 1) != std::string::npos) {
      return Fail("{:?} is not an operand of the form r.<value> or p.<value>", *token);
    }
    std::string_view key = std::string_view(*token).substr(0, dot);
    std::string_view field = std::string_view(*token).substr(dot + 1);
    Operand operand{.text = *token};
    const std::vector<std::string>* fields = nullptr;
    if (key == request_.key) {
      operand.of_request = true;
      fields = &request_.fields;
    } else {
      int found = -1;
      for (size_t i = 0; i < policies_.size(); ++i) {
        if (policies_[i].key == key) found = static_cast<int>(i);
      }
      if (found < 0) return Fail("{:?} names neither the request nor a policy", *token);
      // The first policy operand fixes the key for the whole condition. After p.sub, an operand
      // p2.obj is an error, since the condition is checked against one rule at a time.
      if (policy_ >= 0 && policy_ != found) {
        return Fail("{:?} names a second policy key; one condition checks one kind of rule",
                    *token);
      }
      policy_ = found;
      operand.of_request = false;
      fields = &policies_[found].fields;
    }
    for (size_t i = 0; i < fields->size(); ++i) {
      // Keeps the position of the value instead of its name: with "sub, res, obj", r.obj becomes
      // field 2.
      if ((*fields)[i] == field && field != "_") {
        operand.field = static_cast<int>(i);
        return operand;
      }
    }
    return Fail("{:?} has no value {:?}", std::string(key), std::string(field));
  }

  errors::Result<Term> ParseTerm() {
    // One token of lookahead tells the two forms apart: a "(" after the name means a call,
    // otherwise the term must be a comparison.
    if (pos_ + 1 < tokens_.size() && tokens_[pos_ + 1] == "(") {
      Term term;
      term.name = tokens_[pos_];
      pos_ += 2;
      // A name counts as a function unless a role relation has that key, so a relation hides a
      // function of the same name. An unknown name is no error here, because the functions are not
      // known to the model; Engine::New reports it.
      term.kind = Term::Kind::kFunction;
      for (size_t i = 0; i < roles_.size(); ++i) {
        if (roles_[i].key == term.name) {
          term.kind = Term::Kind::kRole;
          term.role = static_cast<int>(i);
        }
      }
      auto left = ParseOperand();
      if (!left) return std::unexpected(left.error());
      if (!Accept(",")) return Fail("{} takes two operands", term.name);
      auto right = ParseOperand();
      if (!right) return std::unexpected(right.error());
      if (!Accept(")")) return Fail("{} takes two operands", term.name);
      term.left = std::move(*left);
      term.right = std::move(*right);
      return term;
    }
    auto left = ParseOperand();
    if (!left) return std::unexpected(left.error());
    if (!Accept("==")) return Fail("expected \"==\" after {:?}", left->text);
    auto right = ParseOperand();
    if (!right) return std::unexpected(right.error());
    return Term{.kind = Term::Kind::kEqual, .left = std::move(*left), .right = std::move(*right)};
  }

  std::vector<std::string> tokens_;
  size_t pos_ = 0;
  const Assertion& request_;
  const std::vector<Assertion>& policies_;
  const std::vector<Assertion>& roles_;
  // Negative until an operand names a policy, which tells "none yet" apart from the first policy
  // at 0.
  int policy_ = -1;
};

}  // namespace

errors::Result<std::shared_ptr<const Model>> Model::Parse(std::string_view text) {
  std::shared_ptr<Model> model(new Model());
  enum class Section { kNone, kRequest, kPolicy, kRole, kEffect, kMatch };
  // Gives each section name its section and the letter its keys must begin with. FindRuleTarget
  // relies on the letters of policies and roles.
  static const std::map<std::string_view, std::pair<Section, char>> kSections = {
      {"request", {Section::kRequest, 'r'}}, {"policy", {Section::kPolicy, 'p'}},
      {"role", {Section::kRole, 'g'}},       {"effect", {Section::kEffect, 'e'}},
      {"match", {Section::kMatch, 'm'}},
  };
  Section section = Section::kNone;
  char letter = 0;
  bool have_request = false, have_effect = false, have_match = false;
  std::string condition;
  // One set for the whole text, so a key stays taken even when its section is opened again further
  // down.
  std::set<std::string> keys;
  int line_number = 0;
  size_t start = 0;
  // The "<=" lets empty text and the piece after a final newline pass as one more empty line. The
  // loop still ends, because the last line sets `start` to one past the size.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    // A "#" starts a comment only at the beginning of a line; later in a line it belongs to the
    // value.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A line that begins with "[" and ends with "]" has at least two characters, so the
      // subtraction below cannot wrap around. A lone "[" is refused here.
      if (line.back() != ']') return errors::Fail("model line {}: unclosed section", line_number);
      std::string_view name = TrimBlanks(line.substr(1, line.size() - 2));
      auto it = kSections.find(name);
      if (it == kSections.end()) {
        return errors::Fail("model line {}: unknown section [{}]", line_number, std::string(name));
      }
      section = it->second.first;
      letter = it->second.second;
      continue;
    }
    // Splits at the first "=" only, so in "m = r.res == p.res" the comparison stays whole in the
    // value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return errors::Fail("model line {}: expected key = value", line_number);
    }
    std::string key(TrimBlanks(line.substr(0, eq)));
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    if (section == Section::kNone) {
      return errors::Fail("model line {}: {:?} is outside any section", line_number, key);
    }
    // The identifier test must come first: it refuses an empty key, on which front() would be
    // undefined.
    if (!IsIdentifier(key) || key.front() != letter) {
      return errors::Fail("model line {}: keys of this section begin with {:?}, not {:?}",
                          line_number, std::string(1, letter), key);
    }
    if (!keys.insert(key).second) {
      return errors::Fail("model line {}: key {:?} is defined twice", line_number, key);
    }
    switch (section) {
      case Section::kRequest: {
        // A repeated "r" was already refused as a duplicate key, so this catches a second request
        // under another key, such as "r2".
        if (have_request) return errors::Fail("model line {}: one request only", line_number);
        auto fields = FieldNames(value, line_number);
        if (!fields) return std::unexpected(fields.error());
        model->request_ = {key, std::move(*fields)};
        have_request = true;
        break;
      }
      case Section::kPolicy:
      case Section::kRole: {
        auto fields = FieldNames(value, line_number);
        if (!fields) return std::unexpected(fields.error());
        if (section == Section::kRole) {
          if (fields->size() != 2) {
            return errors::Fail("model line {}: a role relation has two values (member, role)",
                                line_number);
          }
          // The order of declaration matters: the position in this list is what role terms and
          // rule targets store, and the same holds for policies.
          model->roles_.push_back({key, std::move(*fields)});
        } else {
          model->policies_.push_back({key, std::move(*fields)});
        }
        break;
      }
      case Section::kEffect:
        if (have_effect) return errors::Fail("model line {}: one effect only", line_number);
        if (value == "allow-unless-denied") {
          model->effect_ = Effect::kAllowUnlessDenied;
        } else if (value == "some-allow") {
          model->effect_ = Effect::kSomeAllow;
        } else {
          return errors::Fail("model line {}: unknown effect {:?}", line_number,
                              std::string(value));
        }
        have_effect = true;
        break;
      case Section::kMatch:
        if (have_match) return errors::Fail("model line {}: one match condition only", line_number);
        // Only stored for now, since the keys it names may be declared in sections further down.
        condition = value;
        have_match = true;
        break;
      case Section::kNone:
        break;
    }
  }
  // Roles are not checked: a model without a [role] section is valid, and its condition then has
  // no role terms.
  if (!have_request) return errors::Fail("model: missing [request] section");
  if (model->policies_.empty()) return errors::Fail("model: missing [policy] section");
  if (!have_effect) return errors::Fail("model: missing [effect] section");
  if (!have_match) return errors::Fail("model: missing [match] section");

  auto tokens = Tokenize(condition);
  if (!tokens) return std::unexpected(tokens.error());
  // Reached by a line such as "m =", and keeps the parser from starting without tokens.
  if (tokens->empty()) return errors::Fail("model: match condition: empty");
  ConditionParser parser(std::move(*tokens), model->request_, model->policies_, model->roles_);
  auto terms = parser.Parse();
  if (!terms) return std::unexpected(terms.error());
  model->terms_ = std::move(*terms);
  model->evaluated_policy_ = parser.policy();
  const auto& fields = model->policies_[model->evaluated_policy_].fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The value named "eft" holds a rule's effect; with "sub, res, obj, eft" that is position 3.
    // Only the policy the condition checks is searched, and without such a name the field keeps
    // its initial value.
    if (fields[i] == "eft") model->effect_field_ = static_cast<int>(i);
  }
  return std::shared_ptr<const Model>(std::move(model));
}

// The first letter picks the list, which works because Parse ties "p" to policies and "g" to
// roles. The whole type must then equal a declared key, so "p2" is not found when only "p" exists.
// The flag in the result tells which list the index belongs to.
std::optional<Model::RuleTarget> Model::FindRuleTarget(std::string_view type) const {
  if (type.empty()) return std::nullopt;
  if (type.front() == 'p') {
    for (size_t i = 0; i < policies_.size(); ++i) {
      if (policies_[i].key == type) return RuleTarget{true, static_cast<int>(i)};
    }
  } else if (type.front() == 'g') {
    for (size_t i = 0; i < roles_.size(); ++i) {
      if (roles_[i].key == type) return RuleTarget{false, static_cast<int>(i)};
    }
  }
  return std::nullopt;
}

}  // namespace vuvedu::policy
