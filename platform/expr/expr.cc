/*
 * Turns the text of an expression into a tree once and evaluates that tree against JSON
 * environments. Compile passes the source through Lex to the Parser and keeps the resulting tree
 * in a Program; Program::Run hands the tree, the environment, the limits and both function maps to
 * a new Evaluator, so each run starts with a step count of zero. Failures come back as
 * errors::Result values, and the first one ends the parse or the run. Nesting is capped while
 * parsing, because evaluation recurses along the tree.
 */
#include "platform/expr/expr.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace vuvedu::expr {

using nlohmann::json;

// One operand or operation. The kind fixes the order of kids: kMember has its base, kIndex the
// base and then the index, kTernary the condition and then its two branches, kCall the arguments,
// and kMap alternating key literals and values. A default Node is a literal null, which is how nil
// is built.
struct Node {
  enum Kind { kLiteral, kName, kMember, kIndex, kCall, kUnary, kBinary, kTernary, kList, kMap };
  Kind kind = kLiteral;
  std::string op;  // operator, member or function name
  bool optional = false;
  json value;
  std::vector<std::shared_ptr<const Node>> kids;
  int col = 0;
  int depth = 1;  // of the tree below and including this node
};

namespace {

using NodePtr = std::shared_ptr<const Node>;

// For a string, text is the source form with its quotes, used in error messages, and value is the
// decoded content. For a number, text has its underscores removed.
struct Tok {
  enum Kind { kNum, kStr, kIdent, kOp, kEnd };
  Kind kind = kEnd;
  std::string text;
  json value;
  int col = 0;
};

// Bounds both the parser's own recursion, through depth_, and the height of the tree, through
// Node::depth.
constexpr int kMaxNesting = 128;

// The list ends with a kEnd token one column past the source, so even an empty source yields one
// token and the parser can look ahead without testing for the end.
errors::Result<std::vector<Tok>> Lex(std::string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Tok t;
    t.col = static_cast<int>(i) + 1;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Letters that follow the digits are taken too, so 12abc is refused as one bad number and
      // not split into 12 and abc. A dot joins only before a digit, and a sign only right after e
      // or E, as in 1e-3.
      std::size_t j = i;
      bool is_float = false;
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
              (s[j] == '.' && j + 1 < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[j + 1]))) ||
              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        if (s[j] == '.' || s[j] == 'e' || s[j] == 'E') is_float = true;
        ++j;
      }
      std::string num;
      for (char d : s.substr(i, j - i))
        if (d != '_') num += d;
      t.kind = Tok::kNum;
      // In 0x1e the e is a digit, but the scan above has set is_float for it, so the flag is taken
      // back.
      if (num.size() > 2 && num[0] == '0' && (num[1] == 'x' || num[1] == 'X')) is_float = false;
      if (!is_float) {
        std::int64_t v = 0;
        int base = 10;
        const char* b = num.c_str();
        if (num.size() > 2 && num[0] == '0' && (num[1] == 'x' || num[1] == 'X')) base = 16, b += 2;
        auto [p, ec] = std::from_chars(b, num.c_str() + num.size(), v, base);
        if (ec != std::errc() || p != num.c_str() + num.size())
          return errors::Fail("invalid number {} (1:{})", num, t.col);
        t.value = v;
      } else {
        char* end = nullptr;
        double d = std::strtod(num.c_str(), &end);
        if (end != num.c_str() + num.size())
          return errors::Fail("invalid number {} (1:{})", num, t.col);
        t.value = d;
      }
      t.text = num;
      i = j;
    } else if (c == '"' || c == '\'') {
      std::string v;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return errors::Fail("literal not terminated (1:{})", t.col);
        if (s[j] == c) break;
        if (s[j] == '\\' && j + 1 < s.size()) {
          char e = s[++j];
          // Apart from n, t and r, an escaped character stands for itself, which is how the
          // closing quote or a backslash gets into the text.
          v += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          v += s[j];
        }
      }
      t.kind = Tok::kStr;
      t.value = v;
      t.text = std::string(s.substr(i, j + 1 - i));
      i = j + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
      std::size_t j = i;
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '$'))
        ++j;
      // Words such as and, in or matches are plain identifiers here; the parser decides by
      // position whether they act as operators.
      t.kind = Tok::kIdent;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else {
      // The first match wins, so the two-character operators must stay ahead of the single ones:
      // with "<" first, "<=" would be split and its "=" refused.
      static constexpr std::string_view kOps[] = {
          "?.", "==", "!=", "<=", ">=", "&&", "||", "??", "(", ")", "[", "]", "{",
          "}",  ",",  ":",  ".",  "?",  "!",  "<",  ">",  "+", "-", "*", "/", "%"};
      bool found = false;
      for (auto op : kOps)
        if (s.substr(i, op.size()) == op) {
          t.kind = Tok::kOp;
          t.text = std::string(op);
          i += op.size();
          found = true;
          break;
        }
      if (!found) return errors::Fail("unexpected character {:?} (1:{})", std::string(1, c), t.col);
    }
    out.push_back(std::move(t));
  }
  Tok end;
  end.col = static_cast<int>(s.size()) + 1;
  out.push_back(end);
  return out;
}

// Must name the same functions that Evaluator::Builtin has branches for: the parser uses this list
// to accept a call, and Evaluator::Call to pass it on to Builtin.
bool IsBuiltinFunc(std::string_view n) {
  for (std::string_view b : {"len", "lower", "upper", "trim", "string", "int", "float", "abs",
                             "keys", "values", "min", "max"})
    if (b == n) return true;
  return false;
}

// Recursive descent with one method per precedence level, loosest first: Ternary, Or, And,
// Compare, Add, Mul, Unary, Postfix, Primary. The binary levels loop, so equal operators group to
// the left: 10 - 3 - 2 is (10 - 3) - 2 = 5.
class Parser {
 public:
  Parser(std::vector<Tok> toks, const FuncMap* funcs) : t_(std::move(toks)), funcs_(funcs) {}

  errors::Result<NodePtr> Parse() {
    auto n = Ternary();
    if (!n) return n;
    // Leftover tokens are an error: "1 2" fails at the 2, column 3.
    if (Peek().kind != Tok::kEnd) return Unexpected();
    return n;
  }

 private:
  std::vector<Tok> t_;
  std::size_t i_ = 0;
  const FuncMap* funcs_;
  // Some error returns leave this raised, which does not matter because an error ends the parse.
  int depth_ = 0;

  // Peek and Next clamp to the final kEnd token while i_ may run past it, so --i_ after a Next
  // leads back to the token just read, even at the end.
  const Tok& Peek(std::size_t k = 0) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  const Tok& Next() { return t_[std::min(i_++, t_.size() - 1)]; }
  bool IsOp(std::string_view op, std::size_t k = 0) const {
    return Peek(k).kind == Tok::kOp && Peek(k).text == op;
  }
  bool IsWord(std::string_view w, std::size_t k = 0) const {
    return Peek(k).kind == Tok::kIdent && Peek(k).text == w;
  }

  std::unexpected<errors::Error> Unexpected() const {
    const Tok& t = Peek();
    if (t.kind == Tok::kEnd) return errors::Fail("unexpected end of expression (1:{})", t.col);
    return errors::Fail("unexpected token {} (1:{})", t.text, t.col);
  }

  // Evaluation recurses along the tree, so its depth is bounded here, whether it comes from
  // parentheses or from a long chain of left-associative operators.
  static errors::Result<NodePtr> Make(Node::Kind k, std::string op, std::vector<NodePtr> kids,
                                      int col) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->op = std::move(op);
    // A leaf has depth 1 and each operator in a chain such as 1 + 1 + 1 adds one, so 127 operators
    // reach the limit of 128 and one more fails.
    for (const auto& kid : kids) n->depth = std::max(n->depth, kid->depth + 1);
    if (n->depth > kMaxNesting) return errors::Fail("expression nests too deeply");
    n->kids = std::move(kids);
    n->col = col;
    return NodePtr(n);
  }

  // Both branches call Ternary again, so a ? b : c ? d : e groups as a ? b : (c ? d : e). depth_
  // stays raised while the branches are parsed, so each link of such a chain counts towards the
  // limit.
  errors::Result<NodePtr> Ternary() {
    if (++depth_ > kMaxNesting) return errors::Fail("expression nests too deeply");
    auto c = Or();
    if (c && IsOp("?")) {
      int col = Next().col;
      auto a = Ternary();
      if (!a) return a;
      if (!IsOp(":")) return Unexpected();
      Next();
      auto b = Ternary();
      if (!b) return b;
      c = Make(Node::kTernary, "?:", {*c, *a, *b}, col);
    }
    --depth_;
    return c;
  }

  errors::Result<NodePtr> Or() {
    auto l = And();
    while (l && (IsOp("||") || IsWord("or") || IsOp("??"))) {
      const Tok& t = Next();
      std::string op = t.text == "or" ? "||" : t.text;
      auto r = And();
      if (!r) return r;
      l = Make(Node::kBinary, op, {*l, *r}, t.col);
    }
    return l;
  }

  errors::Result<NodePtr> And() {
    auto l = Compare();
    while (l && (IsOp("&&") || IsWord("and"))) {
      int col = Next().col;
      auto r = Compare();
      if (!r) return r;
      l = Make(Node::kBinary, "&&", {*l, *r}, col);
    }
    return l;
  }

  // Comparisons chain to the left like arithmetic: 1 < 2 < 3 is (1 < 2) < 3, which parses but
  // fails in the run, as a bool cannot be ordered against an int.
  errors::Result<NodePtr> Compare() {
    auto l = Add();
    while (l) {
      std::string op;
      int col = Peek().col;
      if (IsOp("==") || IsOp("!=") || IsOp("<") || IsOp("<=") || IsOp(">") || IsOp(">=")) {
        op = Next().text;
      } else if (IsWord("in") || IsWord("contains") || IsWord("startsWith") || IsWord("endsWith") ||
                 IsWord("matches")) {
        op = Next().text;
      } else if (IsWord("not") && IsWord("in", 1)) {
        Next();
        Next();
        op = "not in";
      } else {
        break;
      }
      auto r = Add();
      if (!r) return r;
      l = Make(Node::kBinary, op, {*l, *r}, col);
    }
    return l;
  }

  errors::Result<NodePtr> Add() {
    auto l = Mul();
    while (l && (IsOp("+") || IsOp("-"))) {
      const Tok& t = Next();
      auto r = Mul();
      if (!r) return r;
      l = Make(Node::kBinary, t.text, {*l, *r}, t.col);
    }
    return l;
  }

  errors::Result<NodePtr> Mul() {
    auto l = Unary();
    while (l && (IsOp("*") || IsOp("/") || IsOp("%"))) {
      const Tok& t = Next();
      auto r = Unary();
      if (!r) return r;
      l = Make(Node::kBinary, t.text, {*l, *r}, t.col);
    }
    return l;
  }

  // Binds tighter than the binary operators, so not a == b negates a alone and then compares,
  // while -a.b negates the member, since Postfix runs first.
  errors::Result<NodePtr> Unary() {
    if (IsOp("!") || IsOp("-") || IsOp("+") || (IsWord("not") && !IsWord("in", 1))) {
      const Tok& t = Next();
      // A row of prefix operators recurses without passing through Ternary, so it has to be
      // counted here.
      if (++depth_ > kMaxNesting) return errors::Fail("expression nests too deeply");
      auto x = Unary();
      --depth_;
      if (!x) return x;
      return Make(Node::kUnary, t.text == "not" ? "!" : t.text, {*x}, t.col);
    }
    return Postfix();
  }

  errors::Result<NodePtr> Postfix() {
    auto n = Primary();
    while (n) {
      if (IsOp(".") || IsOp("?.")) {
        bool optional = Next().text == "?.";
        const Tok& name = Next();
        if (name.kind != Tok::kIdent) {
          // Steps back so that Unexpected reports the token that should have been a name.
          --i_;
          return Unexpected();
        }
        // Built without Make, so the depth must be set and checked here as well; each further
        // .name adds one level.
        auto m = std::make_shared<Node>();
        m->kind = Node::kMember;
        m->op = name.text;
        m->optional = optional;
        m->kids = {*n};
        m->col = name.col;
        m->depth = (*n)->depth + 1;
        if (m->depth > kMaxNesting) return errors::Fail("expression nests too deeply");
        n = m;
      } else if (IsOp("[")) {
        int col = Next().col;
        auto idx = Ternary();
        if (!idx) return idx;
        if (!IsOp("]")) return Unexpected();
        Next();
        n = Make(Node::kIndex, "[]", {*n, *idx}, col);
      } else {
        break;
      }
    }
    return n;
  }

  // Called after the opening bracket has been consumed, and consumes the closing one itself. A
  // comma before the closing bracket is accepted: [1, 2,] has two items.
  errors::Result<std::vector<NodePtr>> Items(std::string_view close) {
    std::vector<NodePtr> items;
    while (!IsOp(close)) {
      auto x = Ternary();
      if (!x) return errors::Fail(x.error());
      items.push_back(*x);
      if (IsOp(","))
        Next();
      else if (!IsOp(close))
        return Unexpected();
    }
    Next();
    return items;
  }

  errors::Result<NodePtr> Primary() {
    const Tok& t = Peek();
    int col = t.col;
    if (t.kind == Tok::kNum || t.kind == Tok::kStr) {
      auto n = std::make_shared<Node>();
      n->value = Next().value;
      n->col = col;
      return NodePtr(n);
    }
    if (IsOp("(")) {
      Next();
      auto x = Ternary();
      if (!x) return x;
      if (!IsOp(")")) return Unexpected();
      Next();
      return x;
    }
    if (IsOp("[")) {
      Next();
      if (++depth_ > kMaxNesting) return errors::Fail("expression nests too deeply");
      auto items = Items("]");
      --depth_;
      if (!items) return errors::Fail(items.error());
      return Make(Node::kList, "[]", std::move(*items), col);
    }
    if (IsOp("{")) {
      Next();
      std::vector<NodePtr> kids;
      while (!IsOp("}")) {
        const Tok& k = Next();
        if (k.kind != Tok::kStr && k.kind != Tok::kIdent && k.kind != Tok::kNum) {
          --i_;
          return Unexpected();
        }
        auto key = std::make_shared<Node>();
        // An unquoted key is taken as text and not looked up in the environment: {a: 1} has the
        // key "a". Numbers become string keys as well.
        key->value = k.kind == Tok::kStr ? k.value.get<std::string>() : k.text;
        if (!IsOp(":")) return Unexpected();
        Next();
        auto v = Ternary();
        if (!v) return v;
        kids.push_back(key);
        kids.push_back(*v);
        if (IsOp(","))
          Next();
        else if (!IsOp("}"))
          return Unexpected();
      }
      Next();
      return Make(Node::kMap, "{}", std::move(kids), col);
    }
    if (t.kind == Tok::kIdent) {
      std::string name = Next().text;
      if (name == "true" || name == "false") {
        auto n = std::make_shared<Node>();
        n->value = name == "true";
        return NodePtr(n);
      }
      if (name == "nil" || name == "null") return NodePtr(std::make_shared<Node>());
      // A dotted name followed by "(" may name a given function ("time.Now()").
      std::size_t k = 0;
      // Collects the chain by lookahead only, so nothing is consumed if it proves to be plain
      // member access. For time.Now( the result is "time.Now" with k = 2, and the call below skips
      // k + 1 tokens: the dot, Now and the bracket.
      std::string dotted = name;
      while (IsOp(".", k) && Peek(k + 1).kind == Tok::kIdent) {
        dotted += "." + Peek(k + 1).text;
        k += 2;
      }
      // The whole dotted chain followed by "(" and unknown here is left to the run.
      const bool run_bound = k > 0 && IsOp("(", k);
      for (;;) {
        if (IsOp("(", k) && ((funcs_ && funcs_->contains(dotted)) ||
                             (k == 0 && IsBuiltinFunc(dotted)) || run_bound)) {
          i_ += k + 1;
          auto args = Items(")");
          if (!args) return errors::Fail(args.error());
          return Make(Node::kCall, dotted, std::move(*args), col);
        }
        if (k == 0) break;
        k -= 2;
        dotted = dotted.substr(0, dotted.rfind('.'));
      }
      // An undotted function must be known when compiling, as a builtin or in the map given to
      // Compile. Supplying it only to Run is not enough; that works for dotted names, which are
      // checked when called.
      if (IsOp("(")) return errors::Fail("unknown function {} (1:{})", name, col);
      auto n = std::make_shared<Node>();
      n->kind = Node::kName;
      n->op = name;
      n->col = col;
      return NodePtr(n);
    }
    return Unexpected();
  }
};

std::string TypeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "map";
    default:
      return "nil";
  }
}

bool IsInt(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Numbers compare by value across int and float, so 1 equals 1.0; other operands use the JSON
// comparison, where different types are simply unequal.
bool Equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// Walks one tree for one run. It only refers to the environment, limits and function maps, which
// must outlive it, and steps_ is never reset, so an instance must not be reused for a second run.
class Evaluator {
 public:
  Evaluator(const json& env, const Limits& limits, const FuncMap* funcs, const FuncMap* run_funcs)
      : env_(env), limits_(limits), funcs_(funcs), run_funcs_(run_funcs) {}

  errors::Result<json> Eval(const Node& n) {
    // Path counts member and index steps as well, so a costs one step and a.b.c three: one here
    // and one in Path for each member.
    if (++steps_ > limits_.max_steps)
      return errors::Fail("evaluation stopped after {} steps", limits_.max_steps);
    switch (n.kind) {
      case Node::kLiteral:
        return n.value;
      case Node::kName:
      case Node::kMember:
      case Node::kIndex: {
        // The pointer from Path leads into the environment or into holder, so the value is copied
        // out before holder goes out of scope.
        json holder;
        auto p = Path(n, holder);
        if (!p) return errors::Fail(p.error());
        return *p ? **p : json();
      }
      case Node::kList: {
        json out = json::array();
        for (const auto& k : n.kids) {
          auto v = Eval(*k);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case Node::kMap: {
        json out = json::object();
        for (std::size_t i = 0; i + 1 < n.kids.size(); i += 2) {
          auto v = Eval(*n.kids[i + 1]);
          if (!v) return v;
          // With duplicate keys the later value replaces the earlier one.
          out[n.kids[i]->value.get<std::string>()] = std::move(*v);
        }
        return out;
      }
      case Node::kCall:
        return Call(n);
      case Node::kUnary:
        return Unary(n);
      case Node::kTernary: {
        auto c = Eval(*n.kids[0]);
        if (!c) return c;
        // Only a real bool is a condition; 0, "" and nil are errors. Just the chosen branch is
        // evaluated, so it may rely on the condition.
        if (!c->is_boolean())
          return errors::Fail("non-bool expression (type {}) used as condition (1:{})", TypeOf(*c),
                              n.col);
        return Eval(*n.kids[c->get<bool>() ? 1 : 2]);
      }
      case Node::kBinary:
        return Binary(n);
    }
    return json();
  }

 private:
  const json& env_;
  const Limits& limits_;
  const FuncMap* funcs_;
  const FuncMap* run_funcs_;
  std::size_t steps_ = 0;

  // The body a call runs: the run's own, else Compile's; null when neither has one.
  const Function* Find(const std::string& name) const {
    // The run's map comes first, so it can replace a function given to Compile. An entry with an
    // empty body is passed over, so Compile can be given just the name and Run the body.
    for (const FuncMap* set : {run_funcs_, funcs_}) {
      if (!set) continue;
      if (auto it = set->find(name); it != set->end() && it->second) return &it->second;
    }
    return nullptr;
  }

  // Resolves names, members and indexes without copying what they point into; a computed base
  // is kept in `holder`. Null means nil.
  errors::Result<const json*> Path(const Node& n, json& holder) {
    if (n.kind == Node::kName) {
      // An unknown top-level name is an error, whereas a missing map member further down gives
      // nil.
      auto it = env_.is_object() ? env_.find(n.op) : env_.end();
      if (!env_.is_object() || it == env_.end())
        return errors::Fail("unknown name {} (1:{})", n.op, n.col);
      return &*it;
    }
    if (n.kind != Node::kMember && n.kind != Node::kIndex) {
      auto v = Eval(n);
      if (!v) return errors::Fail(v.error());
      holder = std::move(*v);
      return &holder;
    }
    if (++steps_ > limits_.max_steps)
      return errors::Fail("evaluation stopped after {} steps", limits_.max_steps);
    auto base = Path(*n.kids[0], holder);
    if (!base) return base;
    const json* b = *base;
    // Nil carries through the chain: if a has no b, then a.b.c and a.b[0] are nil too. The index
    // expression is not evaluated in that case.
    if (!b || b->is_null()) return static_cast<const json*>(nullptr);
    json key;
    if (n.kind == Node::kMember) {
      key = n.op;
    } else {
      // Eval works with a holder of its own, so b stays valid while the index is computed.
      auto k = Eval(*n.kids[1]);
      if (!k) return errors::Fail(k.error());
      key = std::move(*k);
    }
    if (b->is_object()) {
      if (!key.is_string())
        return errors::Fail("cannot use {} as a key of a map (1:{})", TypeOf(key), n.col);
      auto it = b->find(key.get<std::string>());
      if (it == b->end()) return static_cast<const json*>(nullptr);
      // The member lies inside holder, so it is copied out before holder is overwritten with it.
      if (b == &holder) {
        json inner = *it;
        holder = std::move(inner);
        return &holder;
      }
      return &*it;
    }
    if ((b->is_array() || b->is_string()) && n.kind == Node::kIndex) {
      if (!IsInt(key)) return errors::Fail("cannot use {} as an index (1:{})", TypeOf(key), n.col);
      auto size = static_cast<std::int64_t>(
          b->is_array() ? b->size() : b->get_ref<const std::string&>().size());
      std::int64_t i = key.get<std::int64_t>();
      // Negative indexes count from the end: with three elements, -1 becomes 2, while -4 becomes
      // -1 and fails. The message shows the index as written.
      if (i < 0) i += size;
      if (i < 0 || i >= size)
        return errors::Fail("index out of range: {} (array length is {}) (1:{})",
                            key.get<std::int64_t>(), size, n.col);
      if (b->is_string()) {
        // Strings are indexed by byte, not by character.
        holder = std::string(1, b->get_ref<const std::string&>()[i]);
        return &holder;
      }
      if (b == &holder) {
        json inner = (*b)[i];
        holder = std::move(inner);
        return &holder;
      }
      return &(*b)[i];
    }
    return errors::Fail("cannot fetch {} from {} (1:{})",
                        key.is_string() ? key.get<std::string>() : key.dump(), TypeOf(*b), n.col);
  }

  errors::Result<json> Unary(const Node& n) {
    auto x = Eval(*n.kids[0]);
    if (!x) return x;
    if (n.op == "!") {
      if (!x->is_boolean())
        return errors::Fail("invalid operation: ! {} (1:{})", TypeOf(*x), n.col);
      return !x->get<bool>();
    }
    if (!x->is_number())
      return errors::Fail("invalid operation: {} {} (1:{})", n.op, TypeOf(*x), n.col);
    if (n.op == "+") return *x;
    if (IsInt(*x)) return -x->get<std::int64_t>();
    return -x->get<double>();
  }

  // Counts bytes for strings and elements for arrays. The "+" operator calls it before joining, so
  // an oversized result is refused before it is built.
  errors::Status CheckSize(std::size_t size) {
    if (size > limits_.max_size)
      return errors::Fail("value exceeds the size limit of {}", limits_.max_size);
    return {};
  }

  errors::Result<json> Binary(const Node& n) {
    const std::string& op = n.op;
    auto l = Eval(*n.kids[0]);
    if (!l) return l;
    if (op == "&&" || op == "||") {
      if (!l->is_boolean())
        return errors::Fail("invalid operation: {} (mismatched types {} and bool) (1:{})", op,
                            TypeOf(*l), n.col);
      // The left side decides alone when it is false for "&&" or true for "||"; the right side is
      // then neither evaluated nor type-checked. So false && 1 is false, but true && 1 fails.
      if (l->get<bool>() == (op == "||")) return *l;
      auto r = Eval(*n.kids[1]);
      if (!r) return r;
      if (!r->is_boolean())
        return errors::Fail("invalid operation: {} (mismatched types bool and {}) (1:{})", op,
                            TypeOf(*r), n.col);
      return *r;
    }
    if (op == "??") {
      // Only nil gives way to the right side; false, 0 and "" are kept. Errors are not caught, so
      // an unknown name on the left still fails.
      if (!l->is_null()) return *l;
      return Eval(*n.kids[1]);
    }
    auto r = Eval(*n.kids[1]);
    if (!r) return r;
    auto mismatch = [&]() {
      return errors::Fail("invalid operation: {} (mismatched types {} and {}) (1:{})", op,
                          TypeOf(*l), TypeOf(*r), n.col);
    };
    if (op == "==") return Equal(*l, *r);
    if (op == "!=") return !Equal(*l, *r);
    if (op == "<" || op == "<=" || op == ">" || op == ">=") {
      int c;
      if (l->is_number() && r->is_number()) {
        double a = l->get<double>(), b = r->get<double>();
        c = a < b ? -1 : a > b ? 1 : 0;
      } else if (l->is_string() && r->is_string()) {
        // Strings are ordered byte by byte, so "10" comes before "9".
        c = l->get_ref<const std::string&>().compare(r->get_ref<const std::string&>());
      } else {
        return mismatch();
      }
      if (op == "<") return c < 0;
      if (op == "<=") return c <= 0;
      if (op == ">") return c > 0;
      return c >= 0;
    }
    if (op == "in" || op == "not in") {
      bool found;
      // The right side decides the meaning: an element of an array, a key of a map, or a substring
      // of a string. Nil contains nothing, so "not in" is true for it.
      if (r->is_array()) {
        found = std::any_of(r->begin(), r->end(), [&](const json& e) { return Equal(e, *l); });
      } else if (r->is_object()) {
        if (!l->is_string()) return mismatch();
        found = r->contains(l->get<std::string>());
      } else if (r->is_string()) {
        if (!l->is_string()) return mismatch();
        found = r->get_ref<const std::string&>().find(l->get<std::string>()) != std::string::npos;
      } else if (r->is_null()) {
        found = false;
      } else {
        return mismatch();
      }
      return op == "in" ? found : !found;
    }
    if (op == "contains" || op == "startsWith" || op == "endsWith" || op == "matches") {
      if (!l->is_string() || !r->is_string()) return mismatch();
      const std::string& a = l->get_ref<const std::string&>();
      const std::string& b = r->get_ref<const std::string&>();
      if (op == "contains") return a.find(b) != std::string::npos;
      if (op == "startsWith") return a.starts_with(b);
      if (op == "endsWith") return a.ends_with(b);
      // With logging off, a bad pattern is reported only through the error below. The match is
      // partial, so a pattern needs ^ and $ to cover the whole string.
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(b, opts);
      if (!re.ok())
        return errors::Fail("error parsing regexp: {}: `{}` (1:{})", re.error(), b, n.col);
      return RE2::PartialMatch(a, re);
    }
    if (op == "+") {
      if (l->is_string() && r->is_string()) {
        if (auto st = CheckSize(l->get_ref<const std::string&>().size() +
                                r->get_ref<const std::string&>().size());
            !st)
          return errors::Fail(st.error());
        return l->get<std::string>() + r->get<std::string>();
      }
      if (l->is_array() && r->is_array()) {
        if (auto st = CheckSize(l->size() + r->size()); !st) return errors::Fail(st.error());
        json out = *l;
        for (const auto& e : *r) out.push_back(e);
        return out;
      }
    }
    // Joining has been dealt with above, so what is left is arithmetic, and a mix such as "a" + 1
    // ends here.
    if (!l->is_number() || !r->is_number()) return mismatch();
    bool ints = IsInt(*l) && IsInt(*r);
    if (op == "/") {
      // Division gives a float even for two ints: 7 / 2 is 3.5 and 6 / 2 is 3.0. Such a result
      // needs int() before it can serve as an index.
      return l->get<double>() / r->get<double>();
    }
    if (op == "%") {
      if (!ints) return mismatch();
      if (r->get<std::int64_t>() == 0) return errors::Fail("integer divide by zero (1:{})", n.col);
      return l->get<std::int64_t>() % r->get<std::int64_t>();
    }
    if (ints) {
      std::int64_t a = l->get<std::int64_t>(), b = r->get<std::int64_t>(), out = 0;
      // The builtins return true when the result does not fit in 64 bits, so the run fails instead
      // of wrapping around. One float operand is enough to skip this and compute in double.
      bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &out)
                      : op == "-" ? __builtin_sub_overflow(a, b, &out)
                                  : __builtin_mul_overflow(a, b, &out);
      if (overflow) return errors::Fail("integer overflow (1:{})", n.col);
      return out;
    }
    double a = l->get<double>(), b = r->get<double>();
    return op == "+" ? a + b : op == "-" ? a - b : a * b;
  }

  // Arguments are evaluated from left to right before the function is looked up. A supplied
  // function wins over a builtin of the same name.
  errors::Result<json> Call(const Node& n) {
    std::vector<json> args;
    for (const auto& k : n.kids) {
      auto v = Eval(*k);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (const Function* f = Find(n.op)) {
      auto r = (*f)(args);
      if (!r) return errors::Fail(r.error());
      return r;
    }
    if (!IsBuiltinFunc(n.op)) return errors::Fail("unknown function {} (1:{})", n.op, n.col);
    return Builtin(n, args);
  }

  errors::Result<json> Builtin(const Node& n, std::vector<json>& a) {
    const std::string& f = n.op;
    auto want = [&](std::size_t count) -> errors::Status {
      if (a.size() != count)
        return errors::Fail("invalid number of arguments for {} (expected {}, got {}) (1:{})", f,
                            count, a.size(), n.col);
      return {};
    };
    auto bad = [&]() {
      return errors::Fail("invalid argument for {} (type {}) (1:{})", f, TypeOf(a[0]), n.col);
    };
    if (f == "min" || f == "max") {
      if (a.empty()) return errors::Fail("not enough arguments to call {} (1:{})", f, n.col);
      json best = a[0];
      // Starts again at a[0] so that its type is checked before best is read as a number. Ties
      // keep the earlier argument with its type: max(1, 1.0) is the int 1.
      for (const auto& v : a) {
        if (!v.is_number())
          return errors::Fail("invalid argument for {} (type {}) (1:{})", f, TypeOf(v), n.col);
        if (f == "min" ? v.get<double>() < best.get<double>()
                       : v.get<double>() > best.get<double>())
          best = v;
      }
      return best;
    }
    // The functions below take exactly one argument, and bad() reads a[0], so the count is checked
    // first.
    if (auto st = want(1); !st) return errors::Fail(st.error());
    const json& x = a[0];
    if (f == "len") {
      if (x.is_string()) return x.get_ref<const std::string&>().size();
      if (x.is_array() || x.is_object()) return x.size();
      return bad();
    }
    if (f == "lower" || f == "upper" || f == "trim") {
      if (!x.is_string()) return bad();
      std::string s = x.get<std::string>();
      if (f == "trim") {
        auto b = s.find_first_not_of(" \t\r\n");
        // For "  ab " the first kept position is 2 and the last is 3, giving a length of 3 - 2 + 1
        // = 2. Text of blanks alone has no such position and becomes empty.
        return b == std::string::npos ? std::string()
                                      : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
      }
      for (auto& c : s)
        c = static_cast<char>(f == "lower" ? std::tolower(static_cast<unsigned char>(c))
                                           : std::toupper(static_cast<unsigned char>(c)));
      return s;
    }
    // A string is returned as it is, without added quotes; other values become their JSON text, so
    // nil gives "null".
    if (f == "string") return x.is_string() ? x : json(x.dump());
    if (f == "int") {
      if (IsInt(x)) return x;
      if (x.is_number_float()) return static_cast<std::int64_t>(x.get<double>());
      if (x.is_string()) {
        std::int64_t v = 0;
        const std::string& s = x.get_ref<const std::string&>();
        // The whole string must be a decimal integer: "12 " and "+12" are refused, as from_chars
        // skips neither a trailing blank nor a plus sign.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size())
          return errors::Fail("invalid integer {:?} (1:{})", s, n.col);
        return v;
      }
      return bad();
    }
    if (f == "float") {
      if (x.is_number()) return x.get<double>();
      if (x.is_string()) {
        const std::string& s = x.get_ref<const std::string&>();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // For an empty string strtod stops at the start, which is also the end, so the comparison
        // alone would accept it.
        if (s.empty() || end != s.c_str() + s.size())
          return errors::Fail("invalid float {:?} (1:{})", s, n.col);
        return d;
      }
      return bad();
    }
    if (f == "abs") {
      if (IsInt(x)) return std::abs(x.get<std::int64_t>());
      if (x.is_number()) return std::fabs(x.get<double>());
      return bad();
    }
    if (f == "keys" || f == "values") {
      if (!x.is_object()) return bad();
      json out = json::array();
      // nlohmann::json keeps object keys sorted, so keys and values return matching orders
      // whatever order the map was written in.
      for (auto it = x.begin(); it != x.end(); ++it)
        out.push_back(f == "keys" ? json(it.key()) : it.value());
      return out;
    }
    return errors::Fail("unknown function {} (1:{})", f, n.col);
  }
};

}  // namespace

Program::Program() = default;
Program::~Program() = default;
Program::Program(const Program&) = default;
Program& Program::operator=(const Program&) = default;

// An empty source fails here, with "unexpected end of expression" at column 1.
errors::Result<Program> Compile(std::string_view source, const FuncMap* funcs) {
  auto toks = Lex(source);
  if (!toks) return errors::Fail(toks.error());
  Program p;
  p.source_ = std::string(source);
  // Copies the map, so the caller's own may change or go away while the Program lives on. The
  // parser looks only at its names.
  if (funcs) p.funcs_ = std::make_shared<const FuncMap>(*funcs);
  Parser parser(std::move(*toks), p.funcs_.get());
  auto root = parser.Parse();
  if (!root) return errors::Fail(root.error());
  p.root_ = *root;
  return p;
}

errors::Result<json> Program::Run(const json& env, const Limits& limits,
                                  const FuncMap* funcs) const {
  // A Program that did not come from Compile has no tree.
  if (!root_) return errors::Fail("empty program");
  Evaluator ev(env, limits, funcs_.get(), funcs);
  return ev.Eval(*root_);
}

// Parses the source anew on each call and supplies no functions, so only the builtins can be
// called; Compile suits an expression that runs repeatedly.
errors::Result<json> Eval(std::string_view source, const json& env) {
  auto p = Compile(source);
  if (!p) return errors::Fail(p.error());
  return p->Run(env);
}

}  // namespace vuvedu::expr
