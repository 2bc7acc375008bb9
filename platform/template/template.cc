#include "platform/template/template.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/template/builtins.h"
#include "platform/template/parse.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

struct Template::State {
  std::string name;
  std::vector<std::shared_ptr<const FuncMap>> funcs;
  MissingKey missing = MissingKey::kDefault;
  Limits limits;
  std::map<std::string, std::shared_ptr<const NodeList>, std::less<>> templates;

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

// A value during execution: a reference into the data or a value of its own.
class Val {
 public:
  Val() : own_(nullptr) {}
  explicit Val(const json* ref) : ref_(ref) {}
  explicit Val(json own) : own_(std::move(own)) {}
  Val(Val&& o) noexcept : ref_(o.ref_), own_(std::move(o.own_)) {}
  Val& operator=(Val&& o) noexcept {
    ref_ = o.ref_;
    own_ = std::move(o.own_);
    return *this;
  }
  Val(const Val& o) : ref_(o.ref_), own_(o.ref_ ? json() : o.own_) {}
  Val& operator=(const Val& o) {
    ref_ = o.ref_;
    own_ = o.ref_ ? json() : o.own_;
    return *this;
  }
  const json& get() const { return ref_ ? *ref_ : own_; }
  bool owned() const { return ref_ == nullptr; }
  json take() && { return ref_ ? *ref_ : std::move(own_); }

 private:
  const json* ref_ = nullptr;
  json own_;
};

enum class Flow { kNormal, kBreak, kContinue };

struct ExecError {
  errors::Error err;
};

class Exec {
 public:
  Exec(const Template::State& st, std::string_view name, const FuncMap* run_funcs)
      : st_(st), name_(name), run_funcs_(run_funcs) {}

  errors::Status Run(const NodeList& list, const json& data) {
    root_ = &data;
    vars_.push_back({"$", Val(&data)});
    auto flow = Walk(list, Val(&data));
    if (!flow) return errors::Fail(flow.error());
    return {};
  }

  std::string out;

 private:
  const Template::State& st_;
  std::string name_;
  const FuncMap* run_funcs_;
  const json* root_ = nullptr;
  std::size_t steps_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::pair<std::string, Val>> vars_;
  const Node* node_ = nullptr;
  const Command* cmd_ = nullptr;

  errors::Error Err(std::string cause) const {
    std::string at = cmd_ ? cmd_->source : (node_ && node_->pipe ? node_->pipe->source : "");
    return errors::Error(fmt::format("template: {}:{}:{}: executing {:?} at <{}>: {}", name_,
                                     node_ ? node_->line : 0, node_ ? node_->col : 0, name_, at,
                                     cause));
  }

  // Copying a value into a function call or a variable costs steps in proportion to its
  // top-level size, so that a loop that grows a list or text by copying it each time (quadratic
  // work) meets the step bound long before it could hang.
  errors::Status Step(const json* copied = nullptr) {
    if (copied) {
      if (copied->is_array() || copied->is_object())
        steps_ += copied->size();
      else if (copied->is_string())
        steps_ += copied->get_ref<const std::string&>().size() / 16;
    }
    if (++steps_ > st_.limits.max_steps)
      return errors::Fail(
          Err(fmt::format("execution stopped after {} steps", st_.limits.max_steps)));
    return {};
  }

  errors::Status Write(std::string_view s) {
    if (out.size() + s.size() > st_.limits.max_output)
      return errors::Fail(Err(fmt::format("output exceeds {} bytes", st_.limits.max_output)));
    out.append(s);
    return {};
  }

  errors::Result<Flow> Walk(const NodeList& list, const Val& dot) {
    for (const Node& n : list) {
      auto flow = One(n, dot);
      if (!flow) return flow;
      if (*flow != Flow::kNormal) return flow;
    }
    return Flow::kNormal;
  }

  errors::Result<Flow> Scoped(const NodeList& list, const Val& dot) {
    std::size_t mark = vars_.size();
    auto flow = Walk(list, dot);
    vars_.resize(mark);
    return flow;
  }

  errors::Result<Flow> One(const Node& n, const Val& dot) {
    if (n.kind == Node::kText) {
      if (auto st = Write(n.text); !st) return errors::Fail(st.error());
      return Flow::kNormal;
    }
    node_ = &n;
    cmd_ = nullptr;
    if (auto st = Step(); !st) return errors::Fail(st.error());
    switch (n.kind) {
      case Node::kAction: {
        auto v = EvalPipe(*n.pipe, dot);
        if (!v) return errors::Fail(v.error());
        if (n.pipe->decl.empty()) {
          if (auto st = Write(ToText(v->get())); !st) return errors::Fail(st.error());
        }
        return Flow::kNormal;
      }
      case Node::kIf:
      case Node::kWith: {
        std::size_t mark = vars_.size();
        auto v = EvalPipe(*n.pipe, dot);
        if (!v) return errors::Fail(v.error());
        bool truth = IsTrue(v->get());
        errors::Result<Flow> flow = Flow::kNormal;
        if (truth)
          flow = Scoped(*n.list, n.kind == Node::kWith ? *v : dot);
        else if (n.else_list)
          flow = Scoped(*n.else_list, dot);
        vars_.resize(mark);
        return flow;
      }
      case Node::kRange:
        return Range(n, dot);
      case Node::kTemplate: {
        auto it = st_.templates.find(n.text);
        if (it == st_.templates.end())
          return errors::Fail(Err(fmt::format("template {:?} not defined", n.text)));
        Val data;
        if (n.pipe) {
          auto v = EvalPipe(*n.pipe, dot);
          if (!v) return errors::Fail(v.error());
          data = std::move(*v);
        }
        if (++depth_ > st_.limits.max_depth)
          return errors::Fail(
              Err(fmt::format("exceeded maximum template depth ({})", st_.limits.max_depth)));
        auto saved = std::move(vars_);
        vars_.clear();
        vars_.push_back({"$", data});
        std::string saved_name = name_;
        name_ = n.text;
        auto flow = Walk(*it->second, data);
        name_ = saved_name;
        vars_ = std::move(saved);
        --depth_;
        if (!flow) return errors::Fail(flow.error());
        return Flow::kNormal;
      }
      case Node::kBreak:
        return Flow::kBreak;
      case Node::kContinue:
        return Flow::kContinue;
      default:
        return Flow::kNormal;
    }
  }

  errors::Result<Flow> Range(const Node& n, const Val& dot) {
    std::size_t mark = vars_.size();
    auto v = EvalPipe(*n.pipe, dot, /*declare=*/false);
    if (!v) return errors::Fail(v.error());
    const json& over = v->get();
    const auto& decl = n.pipe->decl;
    auto iteration = [&](Val key, Val elem) -> errors::Result<Flow> {
      if (auto st = Step(); !st) return errors::Fail(st.error());
      std::size_t inner = vars_.size();
      if (decl.size() == 1) {
        SetVar(decl[0], elem, n.pipe->assign);
      } else if (decl.size() == 2) {
        SetVar(decl[0], key, n.pipe->assign);
        SetVar(decl[1], elem, n.pipe->assign);
      }
      auto flow = Walk(*n.list, elem);
      vars_.resize(inner);
      return flow;
    };
    bool any = false;
    errors::Result<Flow> flow = Flow::kNormal;
    if (over.is_array()) {
      for (std::size_t i = 0; i < over.size(); ++i) {
        any = true;
        flow = iteration(Val(json(i)), Val(&over[i]));
        if (!flow || *flow == Flow::kBreak) break;
      }
    } else if (over.is_object()) {
      for (auto it = over.begin(); it != over.end(); ++it) {  // keys are kept sorted
        any = true;
        flow = iteration(Val(json(it.key())), Val(&it.value()));
        if (!flow || *flow == Flow::kBreak) break;
      }
    } else if (over.is_number_integer() || over.is_number_unsigned()) {
      std::int64_t count = ToInt64(over);
      if (decl.size() > 1)
        return errors::Fail(Err("can't use a two-variable range over an integer"));
      for (std::int64_t i = 0; i < count; ++i) {
        any = true;
        flow = iteration(Val(json(i)), Val(json(i)));
        if (!flow || *flow == Flow::kBreak) break;
      }
    } else if (!over.is_null()) {
      node_ = &n;
      return errors::Fail(Err(fmt::format("range can't iterate over {}", ToText(over))));
    }
    if (!flow) return flow;
    if (!any && n.else_list) flow = Scoped(*n.else_list, dot);
    vars_.resize(mark);
    if (!flow) return flow;
    return Flow::kNormal;
  }

  void SetVar(const std::string& var, const Val& v, bool assign) {
    if (assign) {
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
        if (it->first == var) {
          it->second = Val(json(v.get()));
          return;
        }
    }
    vars_.push_back({var, v});
  }

  errors::Result<Val> EvalPipe(const Pipe& pipe, const Val& dot, bool declare = true) {
    Val value;
    bool have = false;
    for (const Command& c : pipe.cmds) {
      auto v = EvalCommand(c, dot, have ? &value : nullptr);
      if (!v) return v;
      value = std::move(*v);
      have = true;
    }
    if (declare) {
      for (const auto& var : pipe.decl) {
        if (auto st = Step(&value.get()); !st) return errors::Fail(st.error());
        if (pipe.assign) {
          bool found = false;
          for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (it->first == var) {
              it->second = Val(json(value.get()));
              found = true;
              break;
            }
          if (!found) return errors::Fail(Err(fmt::format("undefined variable: {}", var)));
        } else {
          vars_.push_back({var, Val(json(value.get()))});
        }
      }
    }
    return value;
  }

  errors::Result<Val> EvalCommand(const Command& c, const Val& dot, const Val* final) {
    const Command* saved = cmd_;
    cmd_ = &c;
    auto v = EvalCommandInner(c, dot, final);
    if (v) cmd_ = saved;
    return v;
  }

  errors::Result<Val> EvalCommandInner(const Command& c, const Val& dot, const Val* final) {
    const Operand& head = c.args[0];
    if (head.kind == Operand::kFunction) return Call(head.name, c, dot, final);
    if (c.args.size() > 1 || final) {
      if (head.kind == Operand::kField || (head.kind == Operand::kVariable && !head.fields.empty()))
        return errors::Fail(
            Err(fmt::format("{} is not a method but has arguments", head.fields.back())));
      return errors::Fail(Err(fmt::format("can't give argument to non-function {}", c.source)));
    }
    return EvalOperand(head, dot);
  }

  errors::Result<Val> EvalOperand(const Operand& op, const Val& dot) {
    Val base;
    switch (op.kind) {
      case Operand::kDot:
        base = dot;
        break;
      case Operand::kField:
        base = dot;
        break;
      case Operand::kVariable: {
        bool found = false;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
          if (it->first == op.name) {
            base = it->second;
            found = true;
            break;
          }
        if (!found) return errors::Fail(Err(fmt::format("undefined variable: {}", op.name)));
        break;
      }
      case Operand::kLiteral:
        return Val(&op.literal);
      case Operand::kFunction: {
        Command c;
        c.args.push_back(op);
        c.source = op.name;
        auto v = Call(op.name, c, dot, nullptr);
        if (!v) return v;
        base = std::move(*v);
        break;
      }
      case Operand::kPipe: {
        const Command* saved = cmd_;
        auto v = EvalPipe(*op.pipe, dot);
        cmd_ = saved;
        if (!v) return v;
        base = std::move(*v);
        break;
      }
    }
    for (const auto& field : op.fields) {
      auto next = Field(base, field);
      if (!next) return next;
      base = std::move(*next);
    }
    return base;
  }

  errors::Result<Val> Field(const Val& recv, const std::string& field) {
    const json& r = recv.get();
    if (r.is_object()) {
      auto it = r.find(field);
      if (it != r.end()) {
        // A reference into a value that this Val owns would dangle once `recv` goes away.
        if (recv.owned()) return Val(json(*it));
        return Val(&*it);
      }
      if (st_.missing == MissingKey::kError)
        return errors::Fail(Err(fmt::format("map has no entry for key {:?}", field)));
      return Val();
    }
    if (r.is_null()) {
      if (st_.missing == MissingKey::kError)
        return errors::Fail(Err(fmt::format("nil data; no entry for key {:?}", field)));
      return Val();
    }
    return errors::Fail(Err(fmt::format("can't evaluate field {} in type {}", field, TypeName(r))));
  }

  // The function a field chain from the data's root names ("call .repo.GetAppDetails"): the
  // chain's names joined by ".", looked up among the run's functions and the template's. Null
  // when the operand is no such chain or names none.
  const Function* ChainFunc(const Operand& op, const Val& dot) const {
    if (op.fields.empty()) return nullptr;
    const json* base = nullptr;
    if (op.kind == Operand::kField) {
      base = &dot.get();
    } else if (op.kind == Operand::kVariable) {
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
        if (it->first == op.name) {
          base = &it->second.get();
          break;
        }
    }
    if (base != root_) return nullptr;
    std::string name = op.fields[0];
    for (std::size_t i = 1; i < op.fields.size(); ++i) name += "." + op.fields[i];
    const Function* f = st_.FindFunc(name, run_funcs_);
    return f && *f ? f : nullptr;
  }

  // The arguments of a call from the command's operand `first` on, then the piped value; each
  // costs steps by its size.
  errors::Result<std::vector<json>> EvalArgs(const Command& c, std::size_t first, const Val& dot,
                                             const Val* final) {
    std::vector<json> args;
    args.reserve(c.args.size());
    for (std::size_t i = first; i < c.args.size(); ++i) {
      auto a = EvalOperand(c.args[i], dot);
      if (!a) return errors::Fail(a.error());
      args.push_back(std::move(*a).take());
    }
    if (final) args.push_back(final->get());
    cmd_ = &c;
    for (const auto& arg : args)
      if (auto st = Step(&arg); !st) return errors::Fail(st.error());
    return args;
  }

  // "call FN args...": FN must name a function (see ChainFunc); JSON values hold none.
  errors::Result<Val> CallChain(const Command& c, const Val& dot, const Val* final) {
    std::size_t n = c.args.size() - 1 + (final ? 1 : 0);
    if (n == 0) return errors::Fail(Err("wrong number of args for call: want at least 1 got 0"));
    const Function* f = c.args.size() > 1 ? ChainFunc(c.args[1], dot) : nullptr;
    if (!f) {
      Val target;
      if (c.args.size() > 1) {
        auto v = EvalOperand(c.args[1], dot);
        if (!v) return v;
        target = std::move(*v);
      } else {
        target = *final;
      }
      std::string what = "the piped value";
      if (c.args.size() > 1) {
        const Operand& op = c.args[1];
        what = op.kind == Operand::kVariable ? op.name : op.kind == Operand::kField ? "" : "value";
        for (const auto& f : op.fields) what += "." + f;
      }
      return errors::Fail(
          Err(fmt::format("error calling call: can't call non-function {} (type {})", what,
                          TypeName(target.get()))));
    }
    auto args = EvalArgs(c, 2, dot, final);
    if (!args) return errors::Fail(args.error());
    auto r = (*f)(*args);
    if (!r) return errors::Fail(Err(fmt::format("error calling call: {}", r.error().message())));
    return Val(std::move(*r));
  }

  errors::Result<Val> Call(const std::string& fn, const Command& c, const Val& dot,
                           const Val* final) {
    if (fn == "call" && !st_.FindFunc(fn, run_funcs_)) return CallChain(c, dot, final);
    // and / or evaluate their arguments only as far as needed.
    if ((fn == "and" || fn == "or") && !st_.FindFunc(fn, run_funcs_)) {
      std::size_t n = c.args.size() - 1 + (final ? 1 : 0);
      if (n == 0)
        return errors::Fail(
            Err(fmt::format("wrong number of args for {}: want at least 1 got 0", fn)));
      Val v;
      for (std::size_t i = 1; i <= n; ++i) {
        if (i < c.args.size()) {
          auto a = EvalOperand(c.args[i], dot);
          if (!a) return a;
          v = std::move(*a);
        } else {
          v = *final;
        }
        bool t = IsTrue(v.get());
        if ((fn == "and" && !t) || (fn == "or" && t)) return v;
      }
      return v;
    }
    auto evaluated = EvalArgs(c, 1, dot, final);
    if (!evaluated) return errors::Fail(evaluated.error());
    std::vector<json>& args = *evaluated;
    if (const Function* f = st_.FindFunc(fn, run_funcs_)) {
      if (!*f) return errors::Fail(Err(fmt::format("function {:?} is not bound in this run", fn)));
      auto r = (*f)(args);
      if (!r)
        return errors::Fail(Err(fmt::format("error calling {}: {}", fn, r.error().message())));
      return Val(std::move(*r));
    }
    auto r = CallBuiltin(fn, args);
    if (!r) return errors::Fail(Err(r.error().message()));
    if (r->is_string() && r->get_ref<const std::string&>().size() > st_.limits.max_output)
      return errors::Fail(Err(fmt::format("output exceeds {} bytes", st_.limits.max_output)));
    return Val(std::move(*r));
  }
};

}  // namespace

Template::Template(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}
Template::~Template() = default;
Template::Template(const Template& o) : state_(std::make_shared<State>(*o.state_)) {}
Template& Template::operator=(const Template& o) {
  state_ = std::make_shared<State>(*o.state_);
  return *this;
}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

const std::string& Template::Name() const { return state_->name; }

Template& Template::Funcs(const FuncMap& funcs) {
  return Funcs(std::make_shared<const FuncMap>(funcs));
}
Template& Template::Funcs(std::shared_ptr<const FuncMap> funcs) {
  state_->funcs.push_back(std::move(funcs));
  return *this;
}

errors::Status Template::Option(std::string_view option) {
  if (option == "missingkey=default" || option == "missingkey=invalid")
    state_->missing = MissingKey::kDefault;
  else if (option == "missingkey=zero")
    state_->missing = MissingKey::kZero;
  else if (option == "missingkey=error")
    state_->missing = MissingKey::kError;
  else if (option.starts_with("missingkey="))
    return errors::Fail("unrecognized option: {}", option);
  else
    return errors::Fail("unrecognized option: {}", option);
  return {};
}

Template& Template::SetLimits(const Limits& limits) {
  state_->limits = limits;
  return *this;
}

errors::Status Template::Parse(std::string_view text) {
  auto known = [this](std::string_view fn) { return state_->FindFunc(fn) || IsBuiltin(fn); };
  NodeList body;
  std::vector<ParsedTemplate> defines;
  if (auto st = ParseText(state_->name, text, known, body, defines); !st) return st;
  for (auto& d : defines) state_->templates[d.name] = std::move(d.root);
  // A text that only defines templates keeps the body it had.
  bool only_space = std::all_of(body.begin(), body.end(), [](const Node& n) {
    return n.kind == Node::kText && n.text.find_first_not_of(" \t\r\n") == std::string::npos;
  });
  if (!only_space || !state_->templates.contains(state_->name))
    state_->templates[state_->name] = std::make_shared<const NodeList>(std::move(body));
  return {};
}

errors::Result<std::string> Template::Execute(const json& data, const FuncMap* funcs) const {
  return ExecuteTemplate(state_->name, data, funcs);
}

errors::Result<std::string> Template::ExecuteTemplate(std::string_view name, const json& data,
                                                      const FuncMap* funcs) const {
  auto it = state_->templates.find(name);
  if (it == state_->templates.end()) {
    if (name == state_->name)
      return errors::Fail("template: {}: {:?} is an incomplete or empty template", name, name);
    return errors::Fail("template: no template {:?} associated with template {:?}", name,
                        state_->name);
  }
  Exec ex(*state_, name, funcs);
  if (auto st = ex.Run(*it->second, data); !st) return errors::Fail(st.error());
  return std::move(ex.out);
}

bool IsTrue(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

std::string ToText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i].is_null() ? "<nil>" : ToText(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + (it.value().is_null() ? "<nil>" : ToText(it.value()));
      }
      return out + "]";
    }
    default:
      return "<no value>";
  }
}

}  // namespace vuvedu::tmpl
