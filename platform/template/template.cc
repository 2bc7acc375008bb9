/*
 * Parses templates and runs them. Parse turns a text into node trees, looks up its function names
 * once and stores the trees by name in State; Execute walks one of them with a new Exec that
 * gathers the output. Walk and One handle the nodes, EvalPipe and EvalCommand the expressions in
 * them, and a piped value becomes the last argument of the next command. Functions have to be
 * added before the text that uses them is parsed. Variables live on one stack that each scope cuts
 * back, and steps, output and call depth are held to the limits.
 */
#include "platform/template/template.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/template/builtins.h"
#include "platform/template/format.h"
#include "platform/template/library.h"
#include "platform/template/methods.h"
#include "platform/template/parse.h"
#include "platform/template/value.h"

namespace vuvedu::tmpl {

using nlohmann::json;

namespace {

// The functions whose calls change a map in place: a template that calls one runs on its own
// copy of the data.
constexpr std::string_view kMutators[] = {"set",   "unset",          "merge",
                                          "mustMerge", "mergeOverwrite", "mustMergeOverwrite"};

struct Defined {
  // Shared and const, so copies of a template can hold the same tree.
  std::shared_ptr<const NodeList> root;
  std::string parse_name;  // the template whose text held it: errors name it
};

}  // namespace

// What a template keeps between calls. A run holds it by reference and points into its trees and
// names, so it must neither change nor go away during a run.
struct Template::State {
  std::string name;
  // Oldest first. Maps are only appended, which keeps the function pointers that Parse puts into
  // operands valid.
  std::vector<std::shared_ptr<const FuncMap>> funcs;
  MissingKey missing = MissingKey::kDefault;
  DataTyping typing = DataTyping::kDecodedJSON;
  Limits limits;
  // Set when a parsed text names one of kMutators and not cleared again, even if a later text
  // replaces that one.
  bool mutates = false;
  std::map<std::string, Defined, std::less<>> templates;

  // The function `fn` names: the run's own (`run`, may be null), else the one added last. An
  // entry without a body only declares the name; it is returned when nothing else has one, so
  // that the caller can tell the name is declared yet unbound.
  const Function* FindFunc(std::string_view fn, const FuncMap* run = nullptr) const {
    const Function* declared = nullptr;
    if (run) {
      if (auto f = run->find(fn); f != run->end()) {
        if (f->second) return &f->second;
        declared = &f->second;
      }
    }
    // Newest map first. An entry without a body doesn't end the search: if the newest map only
    // declares a name and an older one defines it, the older one is returned.
    for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) {
      auto f = (*it)->find(fn);
      if (f == (*it)->end()) continue;
      if (f->second) return &f->second;
      if (!declared) declared = &f->second;
    }
    return declared;
  }
};

namespace {

// How a list of nodes ended. Break and continue travel up as results, through if and with, until
// Range takes them.
enum class Flow { kNormal, kBreak, kContinue };

// The budget of the run going on in this thread, null outside a run. Through it the functions at
// the end of this file reach the run's counters without being given the Exec.
thread_local Budget* current_budget = nullptr;

// Where an error happened: the node the execution last looked at.
struct At {
  // Only a pointer, so the text must live until the next Err has copied it. Tree nodes do; a
  // temporary command may be set here only right before its error is built.
  const std::string* text = nullptr;
  int line = 0, col = 0;
};

// One run of one template. It can't be copied, because budget_ points at its own steps_ and
// current_budget points at its budget_.
class Exec {
 public:
  Exec(const Template::State& st, std::string_view name, std::string_view parse_name,
       const FuncMap* run_funcs)
      : st_(st), name_(name), parse_name_(parse_name), run_funcs_(run_funcs) {
    budget_.max_output = st.limits.max_output;
    budget_.max_steps = st.limits.max_steps;
    budget_.steps = &steps_;
    // A function called from a template may start a run of its own on the same thread. The outer
    // budget is kept here and restored by the destructor, so runs must end in the reverse order of
    // their start.
    saved_budget_ = current_budget;
    current_budget = &budget_;
  }
  ~Exec() { current_budget = saved_budget_; }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  errors::Status Run(const NodeList& list, const json& data) {
    Value root = Value::JSON(data, {}, st_.typing);
    // The copy is made before "$" is bound, so "$" and the first dot both come from it and the
    // caller's data stays as it was.
    if (st_.mutates) root = root.OwnDeep();
    root_json_ = &data;
    // "$" lies at the bottom of the stack; scopes cut back to marks taken later, so they never
    // remove it.
    vars_.push_back({"$", root});
    auto flow = Walk(list, root);
    if (!flow) return errors::Fail(flow.error());
    return {};
  }

  // The text written so far. After a failed run it ends where the error happened.
  std::string out;

 private:
  const Template::State& st_;
  std::string_view name_;        // the template executing
  std::string_view parse_name_;  // the template whose text holds it
  const FuncMap* run_funcs_;
  const json* root_json_ = nullptr;
  // SpendSteps adds to this too, through budget_.steps.
  std::size_t steps_ = 0;
  std::size_t depth_ = 0;
  Budget budget_;
  Budget* saved_budget_ = nullptr;
  std::vector<std::pair<std::string, Value>> vars_;
  std::vector<std::unique_ptr<ValueList>> arg_pool_;  // stable references: calls nest
  // The number of lists in use, which is also the index of the next free one.
  std::size_t arg_depth_ = 0;
  At at_;

  void SetAt(const std::string& text, int line, int col) { at_ = {&text, line, col}; }
  void SetAt(const Operand& op) { SetAt(op.text, op.line, op.col); }
  void SetAt(const Command& c) { SetAt(c.text, c.line, c.col); }

  // Places the cause at at_, so the right node has to be set first. For an error in "b", defined
  // in the text of "a", the message starts with `template: a:LINE:COL: executing "b"`.
  errors::Error Err(const std::string& cause) const {
    return errors::Error(fmt::format("template: {}:{}:{}: executing {:?} at <{}>: {}", parse_name_,
                                     at_.line, at_.col, name_, at_.text ? *at_.text : "", cause));
  }
  template <typename T = Value>
  errors::Result<T> Fail(const std::string& cause) const {
    return errors::Fail(Err(cause));
  }

  // With a limit of 100 the 100th step passes and the 101st fails. Nodes other than text, loop
  // rounds and calls all count, so a loop with an empty body is bounded too.
  errors::Status Step() {
    if (++steps_ > st_.limits.max_steps)
      return errors::Fail(
          Err(fmt::format("execution stopped after {} steps", st_.limits.max_steps)));
    return {};
  }

  errors::Status Write(std::string_view s) {
    // Tested before the append, so the output never passes the limit and a piece is written whole
    // or not at all.
    if (out.size() + s.size() > st_.limits.max_output)
      return errors::Fail(Err(fmt::format("output exceeds {} bytes", st_.limits.max_output)));
    out.append(s);
    return {};
  }

  // An error, a break or a continue skips the rest of the list and goes to the caller as it is.
  errors::Result<Flow> Walk(const NodeList& list, const Value& dot) {
    for (const Node& n : list) {
      auto flow = One(n, dot);
      if (!flow) return flow;
      if (*flow != Flow::kNormal) return flow;
    }
    return Flow::kNormal;
  }

  // Drops the variables declared in the list, but keeps assignments to outer ones. After `{{ $x :=
  // 1 }}{{ if true }}{{ $x = 2 }}{{ end }}` the stack is cut back to its two entries, "$" and $x,
  // and $x is 2.
  errors::Result<Flow> Scoped(const NodeList& list, const Value& dot) {
    std::size_t mark = vars_.size();
    auto flow = Walk(list, dot);
    vars_.resize(mark);
    return flow;
  }

  errors::Result<Flow> One(const Node& n, const Value& dot) {
    // Text costs no step; the output limit is what bounds it.
    if (n.kind == Node::kText) {
      if (auto st = Write(n.text); !st) return errors::Fail(st.error());
      return Flow::kNormal;
    }
    if (auto st = Step(); !st) return errors::Fail(st.error());
    switch (n.kind) {
      case Node::kAction: {
        auto v = EvalPipe(*n.pipe, dot);
        if (!v) return errors::Fail(v.error());
        // A pipeline that declares or assigns, as in `{{ $x := 1 }}`, prints nothing.
        if (n.pipe->decl.empty()) {
          auto st = v->type() == Type::kString ? Write(v->AsString()) : Write(ActionText(*v));
          if (!st) return errors::Fail(st.error());
        }
        return Flow::kNormal;
      }
      case Node::kIf:
      case Node::kWith: {
        // Taken before the condition is evaluated: a variable declared in it is visible in both
        // branches and goes away after them.
        std::size_t mark = vars_.size();
        auto v = EvalPipe(*n.pipe, dot);
        if (!v) return errors::Fail(v.error());
        errors::Result<Flow> flow = Flow::kNormal;
        if (IsTrue(*v)) {
          // Only a with whose value is true moves dot; if, and the else of both, keep the outer
          // one.
          flow = Scoped(*n.list, n.kind == Node::kWith ? *v : dot);
        } else if (n.else_list) {
          flow = Scoped(*n.else_list, dot);
        }
        vars_.resize(mark);
        return flow;
      }
      case Node::kRange:
        return Range(n, dot);
      case Node::kTemplate:
        return Call(n, dot);
      case Node::kBreak:
        return Flow::kBreak;
      case Node::kContinue:
        return Flow::kContinue;
      default:
        return Flow::kNormal;
    }
  }

  // Runs another template of the set with its own dot and variables. Without a pipeline its data
  // is the invalid Value. The names used in errors change for the call and are restored after it.
  errors::Result<Flow> Call(const Node& n, const Value& dot) {
    SetAt(n.source, n.line, n.col);
    auto it = st_.templates.find(n.text);
    if (it == st_.templates.end()) return errors::Fail(Err(fmt::format("template {:?} not defined", n.text)));
    Value data;
    if (n.pipe) {
      // Evaluated before the variables are swapped, since the pipeline may use the caller's.
      auto v = EvalPipe(*n.pipe, dot);
      if (!v) return errors::Fail(v.error());
      data = std::move(*v);
    }
    // With a limit of 3, three nested calls run and the fourth fails, so a template that calls
    // itself ends in an error instead of using up the native stack.
    if (++depth_ > st_.limits.max_depth) {
      // Evaluating the argument has moved the place, so it is set back to the call.
      SetAt(n.source, n.line, n.col);
      return errors::Fail(
          Err(fmt::format("exceeded maximum template depth ({})", st_.limits.max_depth)));
    }
    // The called template must not see the caller's variables: it starts with "$" alone, bound to
    // its data.
    auto saved_vars = std::move(vars_);
    vars_.clear();
    vars_.push_back({"$", data});
    std::string_view saved_name = name_, saved_parse = parse_name_;
    name_ = it->first;
    parse_name_ = it->second.parse_name;
    auto flow = Walk(*it->second.root, data);
    name_ = saved_name;
    parse_name_ = saved_parse;
    vars_ = std::move(saved_vars);
    --depth_;
    if (!flow) return errors::Fail(flow.error());
    // A break or continue ends at the called template and doesn't reach a loop around the call.
    return Flow::kNormal;
  }

  // Counts from the end: 1 is the variable pushed last.
  void SetTop(std::size_t from_top, Value v) { vars_[vars_.size() - from_top].second = std::move(v); }

  errors::Status AssignVar(const std::string& var, Value v) {
    // Searched from the end, here and in LookupVar, so the innermost of several variables with one
    // name is meant.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == var) {
        it->second = std::move(v);
        return {};
      }
    return errors::Fail(Err(fmt::format("undefined variable: {}", var)));
  }

  errors::Result<Flow> Range(const Node& n, const Value& dot) {
    SetAt(n.pipe->text, n.line, n.col);
    std::size_t mark = vars_.size();
    auto v = EvalPipe(*n.pipe, dot);
    if (!v) return errors::Fail(v.error());
    const Value over = v->Unboxed();
    const auto& decl = n.pipe->decl;
    // The loop variables lie between `mark` and this. Cutting back to here after a round drops
    // what the body declared and keeps the loop variables; cutting back to `mark` drops those too.
    std::size_t body_mark = vars_.size();
    auto iteration = [&](const Value& key, const Value& elem) -> errors::Result<Flow> {
      // Each round costs a step, whatever its body holds.
      if (auto st = Step(); !st) return errors::Fail(st.error());
      if (!decl.empty()) {
        if (n.pipe->assign) {
          if (decl.size() == 1) {
            if (auto st = AssignVar(decl[0], elem.Unboxed()); !st) return errors::Fail(st.error());
          } else {
            if (auto st = AssignVar(decl[0], key); !st) return errors::Fail(st.error());
            if (auto st = AssignVar(decl[1], elem.Unboxed()); !st) return errors::Fail(st.error());
          }
        } else if (decl.size() == 1) {
          SetTop(1, elem);
        } else {
          // EvalPipe pushed the variables in order, both holding the whole collection. For `$i,
          // $e` the last is $e, so the key goes second from the top and the element on top.
          SetTop(2, key);
          SetTop(1, elem);
        }
      }
      auto flow = Walk(*n.list, elem);
      vars_.resize(body_mark);
      return flow;
    };
    errors::Result<Flow> flow = Flow::kNormal;
    bool any = false;
    switch (over.type()) {
      case Type::kList:
        for (std::size_t i = 0; i < over.Size(); ++i) {
          any = true;
          flow = iteration(Value::Int(static_cast<std::int64_t>(i)), over.At(i));
          // A continue has already ended this round's Walk, so only an error or a break has to
          // leave the loop.
          if (!flow || *flow == Flow::kBreak) break;
        }
        break;
      case Type::kMap: {
        // A JSON object of this library is sorted by key, so both ways through a map visit the
        // keys in order.
        if (const json* node = over.json_node()) {
          // Data is read-only: walk it in place.
          for (auto it = node->begin(); it != node->end(); ++it) {
            any = true;
            flow = iteration(Value::String(it.key()),
                             Value::JSON(*it, over.holder(), over.typing()).Boxed());
            if (!flow || *flow == Flow::kBreak) break;
          }
          break;
        }
        // Keys in order; the map may change under the loop, so take them first.
        std::vector<std::pair<std::string, Value>> entries;
        over.ForEachEntry([&](const std::string& k, const Value& e) { entries.emplace_back(k, e); });
        for (const auto& [k, e] : entries) {
          any = true;
          flow = iteration(Value::String(k), e);
          if (!flow || *flow == Flow::kBreak) break;
        }
        break;
      }
      // Treated like an empty list: `any` stays false and the else list runs.
      case Type::kInvalid:
      case Type::kNil:
        break;
      default:
        return errors::Fail(Err(fmt::format("range can't iterate over {}", ValueText(over))));
    }
    if (!flow) return flow;
    // The loop variables go first, so the else list sees only the outer ones.
    vars_.resize(mark);
    if (!any && n.else_list) flow = Scoped(*n.else_list, dot);
    vars_.resize(mark);
    if (!flow) return flow;
    // A break or continue of the body is used up here; an enclosing loop must not react to it.
    return Flow::kNormal;
  }

  // A command's result as a pipeline hands it on: out of its interface box, nil as nothing.
  static Value Settle(Value v) {
    if (v.boxed()) v = std::move(v).Unboxed();
    if (v.type() == Type::kNil) return Value();
    return v;
  }

  // Runs the commands from left to right, handing each result to the next, then gives the last one
  // to the declared or assigned variables. Declared ones stay on the stack after the return; the
  // caller's scope removes them.
  errors::Result<Value> EvalPipe(const Pipe& pipe, const Value& dot) {
    // Errors before any of its commands names a place of its own are placed at the pipeline.
    SetAt(pipe.text, pipe.line, pipe.col);
    Value value;
    // Tells the first command from one that is piped an empty value: in the second case the empty
    // value still counts as an argument.
    bool have = false;
    for (const Command& c : pipe.cmds) {
      auto v = EvalCommand(c, dot, have ? &value : nullptr);
      if (!v) return v;
      value = Settle(std::move(*v));
      have = true;
    }
    for (const auto& var : pipe.decl) {
      if (pipe.assign) {
        if (auto st = AssignVar(var, value); !st) return errors::Fail(st.error());
      } else {
        vars_.push_back({var, value});
      }
    }
    return value;
  }

  // A constant or plain variable takes neither written arguments nor a piped value, so both `1 2`
  // and `1 | 2` are errors.
  errors::Status NotAFunction(const Command& c, const Value* final) {
    if (c.args.size() > 1 || final)
      return errors::Fail(Err(fmt::format("can't give argument to non-function {}", c.args[0].text)));
    return {};
  }

  // Evaluates by the kind of the first operand. `final` is the result of the command before, or
  // null for the first one; functions and methods receive it as their last argument.
  errors::Result<Value> EvalCommand(const Command& c, const Value& dot, const Value* final) {
    const Operand& first = c.args[0];
    switch (first.kind) {
      case Operand::kField:
        SetAt(first);
        return EvalFieldChain(dot, dot, first, &c, final);
      case Operand::kChain: {
        auto base = EvalChainBase(first, dot);
        if (!base) return base;
        return EvalFieldChain(dot, *base, first, &c, final);
      }
      case Operand::kIdentifier:
        return EvalFunction(first, c, dot, final);
      case Operand::kPipe: {
        if (c.args.size() > 1 || final)
          return Fail(fmt::format("can't give argument to non-function {}", first.pipe->text));
        return EvalPipe(*first.pipe, dot);
      }
      case Operand::kVariable:
        return EvalVariable(first, dot, &c, final);
      default:
        break;
    }
    SetAt(first);
    if (auto st = NotAFunction(c, final); !st) return errors::Fail(st.error());
    switch (first.kind) {
      case Operand::kBool:
        return Value::Bool(first.boolean);
      case Operand::kDot:
        return dot;
      case Operand::kNil:
        return Fail("nil is not a command");
      case Operand::kNumber:
        return IdealConstant(first);
      case Operand::kString:
        return Value::String(first.str);
      default:
        return Fail("can't evaluate command");
    }
  }

  // The type of a literal where any type will do. 1.0 and 1e3 become floats because of how they
  // are written, and 'a' becomes an int. A number that fits only the unsigned form, such as
  // 18446744073709551615, is an error.
  errors::Result<Value> IdealConstant(const Operand& op) {
    const Number& n = op.number;
    if (n.float_syntax && !n.is_char && n.is_float) return Value::Float(n.f);
    if (n.is_int) return Value::Int(n.i);
    if (n.is_uint) return Fail(fmt::format("{} overflows int", op.text));
    return Value::Float(n.f);
  }

  errors::Result<Value> LookupVar(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return it->second;
    return Fail(fmt::format("undefined variable: {}", name));
  }

  // `c` is null when the variable is an operand and not a command; there are no arguments to
  // refuse then.
  errors::Result<Value> EvalVariable(const Operand& op, const Value& dot, const Command* c,
                                     const Value* final) {
    SetAt(op);
    auto v = LookupVar(op.name);
    if (!v) return v;
    if (op.fields.empty()) {
      if (c) {
        if (auto st = NotAFunction(*c, final); !st) return errors::Fail(st.error());
      }
      return *v;
    }
    return EvalFieldChain(dot, *v, op, c, final);
  }

  // A function named as an operand: called with no arguments, as a command of its own.
  errors::Result<Value> EvalNiladic(const Operand& fn, const Value& dot) {
    // This command lives only as long as the call. The place is set to it only where an error is
    // built at once, and the message holds a copy of its text.
    Command c;
    c.args.push_back(fn);
    c.text = fn.text;
    c.line = fn.line;
    c.col = fn.col;
    return EvalFunction(fn, c, dot, nullptr);
  }

  errors::Result<Value> EvalChainBase(const Operand& op, const Value& dot) {
    if (op.pipe) return EvalPipe(*op.pipe, dot);
    const Operand& base = *op.base;
    switch (base.kind) {
      case Operand::kIdentifier:
        return EvalNiladic(base, dot);
      default:
        return EvalArg(dot, Param::kAny, base);
    }
  }

  // Fields of `receiver` in turn; the last one receives the command's arguments.
  errors::Result<Value> EvalFieldChain(const Value& dot, Value receiver, const Operand& node,
                                       const Command* c, const Value* final) {
    const auto& fields = node.fields;
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      auto next = EvalField(dot, fields[i], node, nullptr, nullptr, receiver);
      if (!next) return next;
      receiver = std::move(*next);
    }
    return EvalField(dot, fields.back(), node, c, final, receiver);
  }

  errors::Result<Value> EvalField(const Value& dot, const std::string& field, const Operand& node,
                                  const Command* c, const Value* final, const Value& receiver) {
    // With the default option, `.a.b` on an empty map gives the invalid Value for .a, and asking
    // that for .b gives it again, with no error. With missingkey=error the chain fails.
    if (receiver.IsInvalid()) {
      if (st_.missing == MissingKey::kError)
        return Fail(fmt::format("nil data; no entry for key {:?}", field));
      return Value();
    }
    if (receiver.type() == Type::kNil)
      return Fail(fmt::format("nil pointer evaluating {}.{}", StaticTypeName(receiver), field));
    Value unboxed;
    if (receiver.boxed()) unboxed = receiver.Unboxed();
    // Refers to the local copy or to the receiver itself; errors below still name the type of the
    // receiver as it was passed.
    const Value& r = receiver.boxed() ? unboxed : receiver;
    // Methods come before map keys, so a key named like a method of the type can't be read as a
    // field.
    if (const Method* m = FindMethod(r.type(), field))
      return CallMethod(*m, field, node, r, c, dot, final);
    bool has_args = (c && c->args.size() > 1) || final;
    if (r.type() == Type::kMap) {
      if (has_args) return Fail(fmt::format("{} is not a method but has arguments", field));
      Value out;
      if (r.Find(field, &out)) return out;
      switch (st_.missing) {
        case MissingKey::kError:
          return Fail(fmt::format("map has no entry for key {:?}", field));
        case MissingKey::kZero:
          // With missingkey=zero the answer follows the element type of the map: a boxed nil, "",
          // 0, or an empty list for the rest.
          if (r.elem() == Elem::kAny) return Value::Nil().Boxed();
          if (r.elem() == Elem::kString) return Value::String("");
          if (r.elem() == Elem::kInt) return Value::Int(0);
          return Value::NewList(Elem::kAny);
        default:
          return Value();
      }
    }
    if (r.type() == Type::kCert && (field == "Cert" || field == "Key")) {
      if (has_args) return Fail(fmt::format("{} has arguments but cannot be invoked as function", field));
      return Value::String(field == "Cert" ? r.cert().cert : r.cert().key);
    }
    return Fail(fmt::format("can't evaluate field {} in type {}", field, StaticTypeName(receiver)));
  }

  errors::Result<Value> CallMethod(const Method& m, const std::string& name, const Operand& node,
                                   const Value& recv, const Command* c, const Value& dot,
                                   const Value* final) {
    std::span<const Operand> args;
    // The first operand is the chain that names the method, so the arguments start after it.
    // Without a command there are none, and only `final` may add one.
    if (c) args = std::span<const Operand>(c->args).subspan(1);
    ArgLease lease(*this);
    if (auto st = EvalCallArgs(m.params, false, name, args, dot, final, lease.argv); !st)
      return errors::Fail(st.error());
    auto r = m.fn(recv, lease.argv);
    if (!r) {
      // Such an error keeps the method's own words, without the "error calling" prefix, and the
      // place last looked at.
      if (m.bare_error) return Fail(r.error().message());
      SetAt(node);
      return Fail(fmt::format("error calling {}: {}", name, r.error().message()));
    }
    return r;
  }

  // Evaluates and checks the arguments of a call with the parameters `params`.
  // Argument lists reused across calls: a call takes the next free one and gives it back.
  struct ArgLease {
    Exec& exec;
    ValueList& argv;
    explicit ArgLease(Exec& e) : exec(e), argv(e.Acquire()) {}
    ~ArgLease() { exec.Release(); }
    ArgLease(const ArgLease&) = delete;
    ArgLease& operator=(const ArgLease&) = delete;
  };
  // A call takes its list before its arguments are evaluated: in `f (g 1)`, f holds list 0 while g
  // fills list 1. Growing the pool moves the pointers but not the lists, so references to them
  // stay good.
  ValueList& Acquire() {
    if (arg_depth_ == arg_pool_.size()) arg_pool_.push_back(std::make_unique<ValueList>());
    return *arg_pool_[arg_depth_++];
  }
  // Calls nest, so the list taken last is given back first. It is emptied here for the next call.
  void Release() { arg_pool_[--arg_depth_]->clear(); }

  // Evaluates and checks the arguments of a call with the parameters `params` into `argv`.
  errors::Status EvalCallArgs(const std::vector<Param>& params, bool variadic,
                              const std::string& name, std::span<const Operand> args,
                              const Value& dot, const Value* final, ValueList& argv) {
    std::size_t num_in = args.size() + (final ? 1 : 0);
    std::size_t num_fixed = args.size();
    if (variadic) {
      // The last parameter of a variadic function stands for any number of arguments, including
      // none, so it is left out of the minimum.
      num_fixed = params.size() - 1;
      if (num_in < num_fixed)
        return errors::Fail(Err(fmt::format("wrong number of args for {}: want at least {} got {}",
                                            name, params.size() - 1, args.size())));
    } else if (num_in != params.size()) {
      return errors::Fail(Err(fmt::format("wrong number of args for {}: want {} got {}", name,
                                          params.size(), num_in)));
    }
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      auto a = EvalArg(dot, i < num_fixed ? params[i] : params.back(), args[i]);
      if (!a) return errors::Fail(a.error());
      argv.push_back(std::move(*a));
    }
    if (final) {
      Param t = params.empty() ? Param::kAny : params.back();
      // The piped value takes the type of the position it lands in. With the parameters (string,
      // any...), a value piped into a call without arguments is number 0 and a string; after one
      // written argument it is number 1 and falls under the last parameter.
      if (!variadic || num_in - 1 < num_fixed) t = params[num_in - 1];
      auto a = ConvertArg(*final, t);
      if (!a) return errors::Fail(Err(a.error().message()));
      argv.push_back(std::move(*a));
    }
    // A call costs one step for each argument and one for itself, so three arguments make four.
    steps_ += argv.size();
    return Step();
  }

  errors::Result<Value> EvalArg(const Value& dot, Param p, const Operand& arg) {
    SetAt(arg);
    errors::Result<Value> v = Value();
    switch (arg.kind) {
      case Operand::kDot:
        v = dot;
        break;
      case Operand::kNil:
        // A nil literal depends on the parameter: kValue receives the invalid Value, types that
        // can be nil receive a nil, and others such as strings and ints refuse it.
        if (p == Param::kValue) return Value();
        if (p == Param::kAny) return Value::Nil();
        if (p == Param::kMap || p == Param::kList || p == Param::kSemver) return Value::Nil();
        return Fail(fmt::format("cannot assign nil to {}", ParamName(p)));
      case Operand::kField:
        v = EvalFieldChain(dot, dot, arg, nullptr, nullptr);
        break;
      case Operand::kVariable:
        v = EvalVariable(arg, dot, nullptr, nullptr);
        break;
      case Operand::kPipe:
        v = EvalPipe(*arg.pipe, dot);
        break;
      case Operand::kIdentifier:
        v = EvalNiladic(arg, dot);
        break;
      case Operand::kChain: {
        auto base = EvalChainBase(arg, dot);
        if (!base) return base;
        v = EvalFieldChain(dot, *base, arg, nullptr, nullptr);
        break;
      }
      case Operand::kBool:
      case Operand::kNumber:
      case Operand::kString:
        // Literals skip the conversion below; EvalLiteral checks them with messages of its own.
        return EvalLiteral(p, arg);
    }
    if (!v) return v;
    auto checked = ConvertArg(*v, p);
    if (!checked) return Fail(checked.error().message());
    return checked;
  }

  // A literal has to suit the parameter as it stands: the string "1" is not taken for an integer,
  // nor 1 for a string. Numbers are judged by the forms the parser found for them.
  errors::Result<Value> EvalLiteral(Param p, const Operand& arg) {
    switch (p) {
      case Param::kAny:
      case Param::kValue:
        if (arg.kind == Operand::kBool) return Value::Bool(arg.boolean);
        if (arg.kind == Operand::kString) return Value::String(arg.str);
        return IdealConstant(arg);
      case Param::kString:
        if (arg.kind == Operand::kString) return Value::String(arg.str);
        return Fail(fmt::format("expected string; found {}", arg.text));
      case Param::kBool:
        if (arg.kind == Operand::kBool) return Value::Bool(arg.boolean);
        return Fail(fmt::format("expected bool; found {}", arg.text));
      case Param::kInt:
      case Param::kDuration:
        if (arg.kind == Operand::kNumber && arg.number.is_int)
          return Value::Int(arg.number.i, p == Param::kInt ? Type::kInt : Type::kDuration);
        return Fail(fmt::format("expected integer; found {}", arg.text));
      case Param::kUint32:
        if (arg.kind == Operand::kNumber && arg.number.is_uint)
          return Value::Int(static_cast<std::int64_t>(arg.number.u & 0xFFFFFFFFu), Type::kUint64);
        return Fail(fmt::format("expected unsigned integer; found {}", arg.text));
      case Param::kFloat:
        if (arg.kind == Operand::kNumber && arg.number.is_float) return Value::Float(arg.number.f);
        return Fail(fmt::format("expected float; found {}", arg.text));
      default:
        return Fail(fmt::format("can't handle {} for arg of type {}", arg.text, ParamName(p)));
    }
  }

  // The function a field chain from the data's root names ("call .repo.GetAppDetails"): the
  // chain's names joined by ".", looked up among the run's functions and the template's. Null
  // when the operand is no such chain or names none.
  const Function* ChainFunc(const Operand& op) const {
    if (op.fields.empty()) return nullptr;
    if (op.kind == Operand::kVariable && op.name != "$") return nullptr;
    if (op.kind != Operand::kField && op.kind != Operand::kVariable) return nullptr;
    // `.repo.GetAppDetails` and `$.repo.GetAppDetails` both become "repo.GetAppDetails", which is
    // looked up as one name.
    std::string name = op.fields[0];
    for (std::size_t i = 1; i < op.fields.size(); ++i) name += "." + op.fields[i];
    const Function* f = st_.FindFunc(name, run_funcs_);
    // A name that is declared but not bound counts as none here.
    return f && *f ? f : nullptr;
  }

  // Calls a function that works on JSON: the arguments from `first` on, then the piped value, are
  // converted, and the result is turned back into a Value.
  errors::Result<Value> CallExternal(const Function& f, const std::string& name,
                                     const Command& c, std::size_t first, const Value& dot,
                                     const Value* final) {
    std::vector<json> args;
    args.reserve(c.args.size());
    for (std::size_t i = first; i < c.args.size(); ++i) {
      auto a = EvalArg(dot, Param::kAny, c.args[i]);
      if (!a) return errors::Fail(a.error());
      args.push_back(ToJSON(*a));
    }
    if (final) args.push_back(ToJSON(*final));
    if (auto st = Step(); !st) return errors::Fail(st.error());
    auto r = f(args);
    if (!r) {
      SetAt(c);
      return Fail(fmt::format("error calling {}: {}", name, r.error().message()));
    }
    // The Value refers to this JSON, so the shared pointer goes along with it; without it the
    // result would be gone when this call returns.
    auto owner = std::make_shared<json>(std::move(*r));
    Value v = Value::JSON(*owner, owner);
    // Results need their own copy just as the data does, since a mutator may be called on them.
    if (st_.mutates) v = v.OwnDeep();
    return v;
  }

  // "call FN args...": FN must name a function (see ChainFunc); values hold none.
  errors::Result<Value> CallChain(const Operand& ident, const Command& c, const Value& dot,
                                  const Value* final) {
    std::size_t n = c.args.size() - 1 + (final ? 1 : 0);
    if (n == 0) return Fail("wrong number of args for call: want at least 1 got 0");
    const Function* f = c.args.size() > 1 ? ChainFunc(c.args[1]) : nullptr;
    if (f) {
      std::string fn_name = c.args[1].text;
      // Operand 0 is "call" and operand 1 the function, so the arguments start at 2.
      return CallExternalOrNative(*f, fn_name.substr(1), c, 2, dot, final, "call");
    }
    Value target;
    if (c.args.size() > 1) {
      auto v = EvalArg(dot, Param::kAny, c.args[1]);
      if (!v) return v;
      target = std::move(*v);
    } else {
      // At least one argument was counted above, so with none written the piped value is there.
      target = *final;
    }
    SetAt(c);
    (void)ident;
    if (target.IsNilish()) return Fail("error calling call: call of nil");
    std::string what = c.args.size() > 1 ? c.args[1].text : "value";
    return Fail(fmt::format("error calling call: non-function {} of type {}", what,
                            TypeName(target)));
  }

  errors::Result<Value> CallExternalOrNative(const Function& f, const std::string& name,
                                             const Command& c, std::size_t first,
                                             const Value& dot, const Value* final,
                                             std::string_view via) {
    // Finds out whether the function object holds a Native. Such a function has declared
    // parameters and takes Values directly; anything else goes through JSON.
    if (const Native* nat = f.target<Native>()) {
      std::span<const Operand> args = std::span<const Operand>(c.args).subspan(first);
      ArgLease lease(*this);
      if (auto st = EvalCallArgs(nat->params, nat->variadic, name, args, dot, final, lease.argv);
          !st)
        return errors::Fail(st.error());
      auto r = nat->fn(lease.argv);
      if (!r) {
        SetAt(c);
        // Called through "call", a function's failure is reported under that name and not its own.
        return Fail(fmt::format("error calling {}: {}", via.empty() ? name : via,
                                r.error().message()));
      }
      return r;
    }
    auto r = CallExternal(f, via.empty() ? name : std::string(via), c, first, dot, final);
    return r;
  }

  errors::Result<Value> EvalFunction(const Operand& ident, const Command& c, const Value& dot,
                                     const Value* final) {
    SetAt(ident);
    const std::string& name = ident.name;
    const Function* f = static_cast<const Function*>(ident.function);
    // A function given for this run wins over the one found by Parse. An entry without a body
    // replaces nothing, but if nothing was found it leads to the "not bound" error below.
    if (run_funcs_) {
      if (auto it = run_funcs_->find(name); it != run_funcs_->end() && (it->second || !f))
        f = &it->second;
    }
    if (!f) {
      // Reached only when no added function has the name, so added ones hide these. "and" and "or"
      // are kept apart from the built-ins because they must not evaluate all their operands first.
      if (name == "call") return CallChain(ident, c, dot, final);
      if (name == "and" || name == "or") return AndOr(name == "and", c, dot, final);
      const Builtin* b = FindBuiltin(name);
      if (!b) return Fail(fmt::format("{:?} is not a defined function", name));
      std::span<const Operand> args = std::span<const Operand>(c.args).subspan(1);
      ArgLease lease(*this);
      if (auto st = EvalCallArgs(b->params, b->variadic, name, args, dot, final, lease.argv); !st)
        return errors::Fail(st.error());
      auto r = b->fn(lease.argv);
      if (!r) {
        SetAt(c);
        return Fail(fmt::format("error calling {}: {}", name, r.error().message()));
      }
      return r;
    }
    if (!*f) return Fail(fmt::format("function {:?} is not bound in this run", name));
    return CallExternalOrNative(*f, name, c, 1, dot, final, "");
  }

  // Returns the operand that decides, not a bool, and leaves the later ones unevaluated. `and 0 1`
  // stops at 0 and gives 0; `or 0 5` passes 0 and gives 5. If none decides, the last one is the
  // result.
  errors::Result<Value> AndOr(bool is_and, const Command& c, const Value& dot, const Value* final) {
    std::size_t n = c.args.size() - 1 + (final ? 1 : 0);
    if (n == 0)
      return Fail(fmt::format("wrong number of args for {}: want at least 1 got 0",
                              is_and ? "and" : "or"));
    Value v;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      auto a = EvalArg(dot, Param::kAny, c.args[i]);
      if (!a) return a;
      v = std::move(*a);
      if (IsTrue(v) != is_and) return v;
    }
    // The piped value comes last. It has been evaluated already, so only its use depends on the
    // others.
    if (final) v = *final;
    return v;
  }
};

}  // namespace

// Outside a run this is a default budget. Inside one the reference is good only until that run
// ends.
const Budget& CurrentBudget() {
  static const Budget kDefault;
  return current_budget ? *current_budget : kDefault;
}

// Lets a function charge its inner work to the run that called it, on the same counter as the
// nodes. Outside a run it does nothing. The steps are added before the test, so they stay counted
// when it fails.
errors::Status SpendSteps(std::size_t n) {
  Budget* b = current_budget;
  if (!b || !b->steps) return {};
  *b->steps += n;
  if (*b->steps > b->max_steps)
    return errors::Fail("execution stopped after {} steps", b->max_steps);
  return {};
}

// A size equal to the limit passes. It takes a size and no text, so a caller can ask before
// building the result.
errors::Status CheckSize(std::size_t bytes, std::string_view what) {
  const Budget& b = CurrentBudget();
  if (bytes > b.max_output) return errors::Fail("{} result exceeds {} bytes", what, b.max_output);
  return {};
}

Template::Template(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}
Template::~Template() = default;
// The copy gets its own State but shares the const trees and function maps. Parsing into one of
// the two doesn't change the other.
Template::Template(const Template& o) : state_(std::make_shared<State>(*o.state_)) {}
Template& Template::operator=(const Template& o) {
  state_ = std::make_shared<State>(*o.state_);
  return *this;
}
// A template that was moved from has no State: it may be destroyed or assigned to, but other calls
// on it would go through a null pointer.
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

const std::string& Template::Name() const { return state_->name; }

Template& Template::Funcs(const FuncMap& funcs) {
  return Funcs(std::make_shared<const FuncMap>(funcs));
}
Template& Template::Funcs(std::shared_ptr<const FuncMap> funcs) {
  // Added last and so searched first. Operands already parsed keep the function they found before.
  state_->funcs.push_back(std::move(funcs));
  return *this;
}

errors::Status Template::Option(std::string_view option) {
  if (option == "missingkey=default" || option == "missingkey=invalid") {
    state_->missing = MissingKey::kDefault;
  } else if (option == "missingkey=zero") {
    state_->missing = MissingKey::kZero;
  } else if (option == "missingkey=error") {
    state_->missing = MissingKey::kError;
  } else if (option.starts_with("missingkey=")) {
    return errors::Fail("unrecognized option: {}", option);
  } else {
    return errors::Fail("unrecognized option: {}", option);
  }
  return {};
}

Template& Template::SetLimits(const Limits& limits) {
  state_->limits = limits;
  return *this;
}

Template& Template::SetDataTyping(DataTyping typing) {
  state_->typing = typing;
  return *this;
}

errors::Status Template::Parse(std::string_view text) {
  // Each function name is looked up once, here: its operand keeps the function.
  Resolver resolve = [this](std::string_view fn, const void*& function) {
    // Naming such a function is enough, even in a branch that never runs, because the copy has to
    // be made before the run starts.
    if (std::find(std::begin(kMutators), std::end(kMutators), fn) != std::end(kMutators))
      state_->mutates = true;
    if (const Function* f = state_->FindFunc(fn)) {
      function = f;
      return true;
    }
    function = nullptr;
    return IsBuiltin(fn) || fn == "and" || fn == "or" || fn == "call";
  };
  NodeList body;
  std::vector<ParsedTemplate> defines;
  // On an error the stored templates stay as they were, since they change only after the whole
  // text has parsed.
  if (auto st = ParseText(state_->name, text, resolve, body, defines); !st) return st;
  // A later definition replaces an earlier one of the same name. All get this template's name as
  // the place of their text.
  for (auto& d : defines) state_->templates[d.name] = Defined{std::move(d.root), state_->name};
  // A text that only defines templates keeps the body it had.
  bool only_space = std::all_of(body.begin(), body.end(), [](const Node& n) {
    return n.kind == Node::kText && n.text.find_first_not_of(" \t\r\n") == std::string::npos;
  });
  // The defines are stored first, so a text that defines a template with this one's own name and
  // is otherwise blank keeps that definition. A blank text is stored if there is no body yet, and
  // then runs to blank output.
  if (!only_space || !state_->templates.contains(state_->name))
    state_->templates[state_->name] =
        Defined{std::make_shared<const NodeList>(std::move(body)), state_->name};
  return {};
}

errors::Result<std::string> Template::Execute(const json& data, const FuncMap* funcs) const {
  return ExecuteTemplate(state_->name, data, funcs);
}

errors::Result<std::string> Template::ExecuteTemplate(std::string_view name, const json& data,
                                                      const FuncMap* funcs) const {
  auto it = state_->templates.find(name);
  if (it == state_->templates.end()) {
    // A successful Parse always leaves an entry under the template's own name, so this means that
    // none has succeeded yet.
    if (name == state_->name)
      return errors::Fail("template: {}: {:?} is an incomplete or empty template", name, name);
    return errors::Fail("template: no template {:?} associated with template {:?}", name,
                        state_->name);
  }
  Exec ex(*state_, name, it->second.parse_name, funcs);
  if (auto st = ex.Run(*it->second.root, data); !st) return errors::Fail(st.error());
  // The output is a member of a local object, which a plain return would copy.
  return std::move(ex.out);
}

bool IsTrue(const json& v) { return IsTrue(Value::JSON(v)); }

std::string ToText(const json& v) { return ActionText(Value::JSON(v)); }

}  // namespace vuvedu::tmpl
