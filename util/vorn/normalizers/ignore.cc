#include "util/vorn/normalizers/ignore.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <unordered_map>

#include "platform/jq/jq.h"
#include "platform/kube/object.h"
#include "util/cpu/cpu.h"
#include "util/duration/duration.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/vorn/normalizers/override_key.h"

namespace vuvedu::vorn::normalizers {
namespace {

using nlohmann::json;

// Which objects a patch applies to.
struct Selector {
  std::string group;  // glob
  std::string kind;   // glob
  std::string namespace_;
  std::string name;

  bool Matches(const std::string& obj_group, const std::string& obj_kind,
               const std::string& obj_namespace, const std::string& obj_name) const {
    return glob::Match(group, obj_group) && glob::Match(kind, obj_kind) &&
           (name.empty() || name == obj_name) &&
           (namespace_.empty() || namespace_ == obj_namespace);
  }
};

// The outcome of one patch on a document.
struct PatchOutcome {
  bool applied = false;
  // Set when the failure is worth a debug line (a path that does not exist is not).
  std::optional<errors::Error> error;
};

class NormalizerPatch {
 public:
  explicit NormalizerPatch(Selector selector) : selector_(std::move(selector)) {}
  virtual ~NormalizerPatch() = default;
  const Selector& selector() const { return selector_; }
  // Changes `doc` only when it succeeds.
  virtual PatchOutcome Apply(json& doc) const = 0;

 private:
  Selector selector_;
};

// A JSON Patch document of one "remove" operation at a JSON pointer.
class JSONPatchNormalizerPatch final : public NormalizerPatch {
 public:
  JSONPatchNormalizerPatch(Selector selector, std::vector<std::string> tokens)
      : NormalizerPatch(std::move(selector)), tokens_(std::move(tokens)) {}

  PatchOutcome Apply(json& doc) const override {
    // RFC 6902: removing the whole document, or a path that does not exist, is an error.
    if (tokens_.empty()) {
      return {false, errors::Error("remove operation can not apply to the whole document")};
    }
    json* at = &doc;
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
      at = Child(*at, tokens_[i]);
      if (at == nullptr) return {};
    }
    const std::string& last = tokens_.back();
    if (at->is_object()) {
      return {at->erase(last) > 0, std::nullopt};
    }
    if (at->is_array()) {
      auto index = ArrayIndex(last, at->size());
      if (!index) return {};
      at->erase(*index);
      return {true, std::nullopt};
    }
    return {};
  }

 private:
  static std::optional<size_t> ArrayIndex(const std::string& token, size_t size) {
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return {};
    size_t index = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return {};
      index = index * 10 + static_cast<size_t>(c - '0');
    }
    if (index >= size) return {};
    return index;
  }

  static json* Child(json& node, const std::string& token) {
    if (node.is_object()) {
      auto it = node.find(token);
      return it == node.end() ? nullptr : &*it;
    }
    if (node.is_array()) {
      auto index = ArrayIndex(token, node.size());
      return index ? &node[*index] : nullptr;
    }
    return nullptr;
  }

  std::vector<std::string> tokens_;
};

// Whether `expression` stands on its own inside "f(...)": its brackets balance and it never
// closes the call around it or passes it a second argument (jq strings, their interpolations
// and comments taken into account). "del(.a), (.b)" gives two outputs, for example, which no
// rewriting of the deletion may change.
bool SelfContained(std::string_view expression) {
  std::vector<char> open;  // '(' '[' '{', or 'I' for the parenthesis of a string interpolation
  bool in_string = false;
  for (size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        if (i + 1 >= expression.size()) return false;
        if (expression[i + 1] == '(') {
          open.push_back('I');
          in_string = false;
        }
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '#':
        while (i < expression.size() && expression[i] != '\n') ++i;
        break;
      case '(':
      case '[':
      case '{':
        open.push_back(c);
        break;
      case ')':
      case ']':
      case '}': {
        if (open.empty()) return false;
        const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
        const char got = open.back();
        open.pop_back();
        if (got == 'I' && c == ')') {
          in_string = true;
        } else if (got != want) {
          return false;
        }
        break;
      }
      case ';':
        if (open.empty()) return false;
        break;
      default:
        break;
    }
  }
  return open.empty() && !in_string;
}

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits "E" into its leading fields and the rest when the rest only reads the value at those
// fields: ".spec.template.spec.containers[].env[] | select(.name == "x")" gives
// {spec, template, spec, containers} and ".[].env[] | select(.name == "x")". The rest may go on
// with fields, "[]" and "?" up to a pipe, after which "." is that value; anything else (an
// index expression, "as", ",", an operator) may read the whole input and keeps no split.
std::pair<std::vector<std::string>, std::string> SplitFieldPrefix(std::string_view expression) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
  while (i + 1 < expression.size() && expression[i] == '.' && IdentStart(expression[i + 1])) {
    size_t end = i + 2;
    while (end < expression.size() && IdentChar(expression[end])) ++end;
    fields.emplace_back(expression.substr(i + 1, end - i - 1));
    i = end;
  }
  if (fields.empty()) return {};
  const std::string_view rest = expression.substr(i);
  for (size_t k = 0; k < rest.size();) {
    const char c = rest[k];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '?') {
      ++k;
    } else if (c == '[' && k + 1 < rest.size() && rest[k + 1] == ']') {
      k += 2;
    } else if (c == '.' && k + 1 < rest.size() && IdentStart(rest[k + 1])) {
      k += 2;
      while (k < rest.size() && IdentChar(rest[k])) ++k;
    } else if (c == '|' && (k + 1 >= rest.size() || rest[k + 1] != '=')) {
      break;
    } else {
      return {};
    }
  }
  std::string program = rest.starts_with('.') ? std::string(rest) : "." + std::string(rest);
  return {std::move(fields), std::move(program)};
}

// Deletes `paths` (each an array of object keys and array indices) from `node` as jq's
// delpaths does: the paths that share a first key go together, a path that ends at a key takes
// the whole key, a missing or null value has nothing to delete, and array indices refer to the
// array before any deletion. Returns false for what only jq itself should settle (negative or
// fractional indices, slices, a key of the wrong type, a scalar on the way); `node` is then
// untouched only when `apply` is false, so callers check with `apply` false first. Reorders
// `paths`.
bool DeletePaths(json& node, std::span<const json*> paths, size_t depth, bool apply) {
  const bool object = node.is_object();
  const bool array = node.is_array();
  if (!object && !array && !node.is_null()) return false;
  for (const json* p : paths) {
    const json& key = (*p)[depth];
    const bool fits = object  ? key.is_string()
                      : array ? key.is_number_unsigned()
                              : key.is_string() || key.is_number_unsigned();
    if (!fits) return false;
  }
  if (node.is_null()) return true;
  auto less = [depth](const json* a, const json* b) { return (*a)[depth] < (*b)[depth]; };
  std::sort(paths.begin(), paths.end(), less);
  std::vector<size_t> deleted_indices;
  for (size_t b = 0; b < paths.size();) {
    const json& key = (*paths[b])[depth];
    size_t e = b;
    bool whole = false;
    while (e < paths.size() && (*paths[e])[depth] == key) {
      whole = whole || paths[e]->size() == depth + 1;
      ++e;
    }
    auto group = paths.subspan(b, e - b);
    b = e;
    if (object) {
      const std::string& name = key.get_ref<const std::string&>();
      if (whole) {
        if (apply) node.erase(name);
        continue;
      }
      auto child = node.find(name);
      if (child == node.end() || child->is_null()) continue;
      if (!DeletePaths(*child, group, depth + 1, apply)) return false;
    } else {
      const auto index = key.get<uint64_t>();
      if (whole) {
        deleted_indices.push_back(index);
        continue;
      }
      if (index >= node.size() || node[index].is_null()) continue;
      if (!DeletePaths(node[index], group, depth + 1, apply)) return false;
    }
  }
  if (apply) {
    // Ascending, as sorted: erased from the last, so that the others keep their places.
    for (auto it = deleted_indices.rbegin(); it != deleted_indices.rend(); ++it) {
      if (*it < node.size()) node.erase(*it);
    }
  }
  return true;
}

// A jq program "del(<expression>)" run with a time-out. del(f) is delpaths([path(f)]), so where
// the expression stands on its own the worker runs "[path(<expression>)]" and the paths are
// deleted here: the worker then answers with a few paths instead of a whole document, and where
// the expression starts with plain fields it reads only the value at those fields. Whatever
// the paths cannot settle here goes through "del(<expression>)" on the whole document.
class JQNormalizerPatch final : public NormalizerPatch {
 public:
  JQNormalizerPatch(Selector selector, std::string expression, std::string program,
                    std::chrono::nanoseconds timeout)
      : NormalizerPatch(std::move(selector)), program_(std::move(program)), timeout_(timeout) {
    if (!SelfContained(expression)) return;
    paths_program_ = gofmt::Sprintf("[path(%s)]", expression);
    if (!jq::Compile(paths_program_)) {
      paths_program_.clear();
      return;
    }
    auto [fields, rest] = SplitFieldPrefix(expression);
    if (!fields.empty()) {
      std::string program = gofmt::Sprintf("[path(%s)]", rest);
      if (jq::Compile(program)) {
        prefix_ = std::move(fields);
        prefix_program_ = std::move(program);
      }
    }
  }

  PatchOutcome Apply(json& doc) const override {
    std::vector<PatchOutcome> outcomes;
    ApplyAll({&doc}, outcomes);
    return std::move(outcomes[0]);
  }

  // Applies to each document in `docs`, in batches of runs.
  void ApplyAll(const std::vector<json*>& docs, std::vector<PatchOutcome>& outcomes) const {
    outcomes.assign(docs.size(), PatchOutcome{});
    std::vector<size_t> whole;  // documents for del(<expression>)
    if (paths_program_.empty()) {
      whole.resize(docs.size());
      for (size_t i = 0; i < docs.size(); ++i) whole[i] = i;
    } else {
      // Inputs of the prefix program (the value at the prefix) and of the full paths program.
      std::vector<size_t> at_prefix;
      std::vector<std::string> prefix_texts;
      std::vector<size_t> full;
      std::vector<std::string> full_texts;
      for (size_t i = 0; i < docs.size(); ++i) {
        const json* value = prefix_program_.empty() ? nullptr : ValueAtPrefix(*docs[i]);
        if (value != nullptr) {
          at_prefix.push_back(i);
          prefix_texts.push_back(value->dump());
        } else {
          full.push_back(i);
          full_texts.push_back(docs[i]->dump());
        }
      }
      auto settle = [&](const std::vector<size_t>& which, const Runs& runs, bool prefixed) {
        // The paths of each distinct answer, read once.
        std::vector<std::optional<json>> paths(runs.unique.size());
        std::vector<bool> read(runs.unique.size(), false);
        for (size_t k = 0; k < which.size(); ++k) {
          const size_t i = which[k];
          const size_t u = runs.slot[k];
          const auto& run = runs.unique[u];
          if (!run || run->status == jq::RunStatus::kError ||
              run->status == jq::RunStatus::kTimedOut) {
            // del computes the same paths first, so it fails the same way.
            outcomes[i] = Outcome(run, *docs[i]);
            continue;
          }
          if (!read[u]) {
            paths[u] = FullPaths(*run, prefixed);
            read[u] = true;
          }
          if (paths[u] && DeleteAll(*docs[i], *paths[u])) {
            outcomes[i] = PatchOutcome{true, std::nullopt};
          } else {
            whole.push_back(i);
          }
        }
      };
      settle(at_prefix, RunAll(prefix_program_, prefix_texts), true);
      settle(full, RunAll(paths_program_, full_texts), false);
      std::sort(whole.begin(), whole.end());
    }
    if (whole.empty()) return;
    std::vector<std::string> texts;
    texts.reserve(whole.size());
    for (size_t i : whole) texts.push_back(docs[i]->dump());
    auto runs = RunAll(program_, texts);
    for (size_t k = 0; k < whole.size(); ++k) {
      outcomes[whole[k]] = Outcome(runs.unique[runs.slot[k]], *docs[whole[k]]);
    }
  }

 private:
  // The value at the prefix fields as jq reads it (null where a field is missing), or null
  // when a value on the way is not an object, where jq fails with an error of its own.
  const json* ValueAtPrefix(const json& doc) const {
    static const json kNull;
    const json* at = &doc;
    for (const auto& field : prefix_) {
      if (at->is_null()) return &kNull;
      if (!at->is_object()) return nullptr;
      auto it = at->find(field);
      at = it == at->end() ? &kNull : &*it;
    }
    return at;
  }

  // Runs of distinct texts, and for each text given, the index of its run.
  struct Runs {
    std::vector<errors::Result<jq::RunResult>> unique;
    std::vector<size_t> slot;
  };

  // Runs `program` on each text; equal texts run once. Large batches are shared among
  // workers, one part per processor.
  Runs RunAll(const std::string& program, const std::vector<std::string>& texts) const {
    std::vector<std::string_view> unique;
    std::vector<size_t> slot(texts.size());
    {
      std::unordered_map<std::string_view, size_t> seen;
      seen.reserve(texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        auto [it, added] = seen.emplace(texts[i], unique.size());
        if (added) unique.push_back(texts[i]);
        slot[i] = it->second;
      }
    }
    std::vector<errors::Result<jq::RunResult>> runs(unique.size());
    constexpr size_t kMinPart = 256;
    size_t parts =
        std::min<size_t>(cpu::UsableProcessors(), (unique.size() + kMinPart - 1) / kMinPart);
    parts = std::max<size_t>(parts, 1);
    const size_t per_part = (unique.size() + parts - 1) / parts;
    auto run_part = [&](size_t begin, size_t end) {
      std::vector<std::string_view> inputs(unique.begin() + static_cast<ptrdiff_t>(begin),
                                           unique.begin() + static_cast<ptrdiff_t>(end));
      auto batch = jq::Runner::Shared().RunBatch(program, inputs, timeout_);
      for (size_t i = begin; i < end; ++i) {
        if (batch) {
          runs[i] = std::move((*batch)[i - begin]);
        } else {
          runs[i] = errors::Fail(batch.error());
        }
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (size_t p = 1; p < parts; ++p) {
        size_t begin = p * per_part;
        size_t end = std::min(unique.size(), begin + per_part);
        if (begin < end) helpers.emplace_back(run_part, begin, end);
      }
      run_part(0, std::min(unique.size(), per_part));
    }
    return Runs{std::move(runs), std::move(slot)};
  }

  // The paths a paths run answered, from the document's root: an array of non-empty arrays.
  // None when del(<expression>) must settle the answer (an empty path deletes the document
  // itself).
  std::optional<json> FullPaths(const jq::RunResult& run, bool prefixed) const {
    if (run.status != jq::RunStatus::kOutput) return std::nullopt;
    json found = json::parse(run.text, nullptr, false);
    if (found.is_discarded() || !found.is_array()) return std::nullopt;
    for (json& path : found) {
      if (!path.is_array()) return std::nullopt;
      if (prefixed) {
        json full = prefix_;
        for (auto& token : path) full.push_back(std::move(token));
        path = std::move(full);
      }
      if (path.empty()) return std::nullopt;
    }
    return found;
  }

  // Deletes `paths` from `doc`; false, with `doc` unchanged, when only jq can settle them.
  static bool DeleteAll(json& doc, const json& paths) {
    if (paths.empty()) return true;
    std::vector<const json*> list;
    list.reserve(paths.size());
    for (const json& path : paths) list.push_back(&path);
    if (!DeletePaths(doc, list, 0, false)) return false;
    DeletePaths(doc, list, 0, true);
    return true;
  }

  PatchOutcome Outcome(const errors::Result<jq::RunResult>& run, json& doc) const {
    if (!run) return {false, errors::Wrap(run.error(), "JQ patch returned error")};
    switch (run->status) {
      case jq::RunStatus::kNoOutput:
        return {false, errors::Error("JQ patch did not return any data")};
      case jq::RunStatus::kTimedOut:
        return {false, errors::Error(gofmt::Sprintf("JQ patch execution timed out (%s)",
                                                    duration::FormatDuration(timeout_)))};
      case jq::RunStatus::kError:
        return {false, errors::Wrap(errors::Error(run->text), "JQ patch returned error")};
      case jq::RunStatus::kMultiple:
        return {false, errors::Error("JQ patch returned multiple objects")};
      case jq::RunStatus::kOutput:
        break;
    }
    json out = json::parse(run->text, nullptr, false);
    if (out.is_discarded()) {
      return {false, errors::Error("JQ patch returned an unreadable document")};
    }
    doc = std::move(out);
    return {true, std::nullopt};
  }

  std::string program_;  // del(<expression>)
  std::chrono::nanoseconds timeout_;
  std::string paths_program_;        // [path(<expression>)], or empty
  std::vector<std::string> prefix_;  // the expression's leading fields
  std::string prefix_program_;       // [path(<the rest>)], or empty
};

struct ObjectIdentity {
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;
};

ObjectIdentity IdentityOf(const json& obj) {
  auto gvk = ::vuvedu::kube::GroupVersionKindOf(obj);
  return {gvk.group, gvk.kind, ::vuvedu::kube::NamespaceOf(obj), ::vuvedu::kube::NameOf(obj)};
}

void LogFailure(const PatchOutcome& outcome) {
  if (!outcome.applied && outcome.error) {
    log::Debugf("Failed to apply normalization: %v", outcome.error->message());
  }
}

errors::Status CheckResult(const json& obj) {
  if (!obj.is_object()) {
    return errors::Fail("failed to decode the normalized object: expected a JSON object");
  }
  return {};
}

class IgnoreNormalizer final : public engine::diff::Normalizer {
 public:
  explicit IgnoreNormalizer(std::vector<std::unique_ptr<NormalizerPatch>> patches)
      : patches_(std::move(patches)) {}

  errors::Status Normalize(json& obj) const override {
    if (obj.is_null()) return errors::Fail("invalid argument: unstructured is nil");
    if (patches_.empty()) return {};
    ObjectIdentity id = IdentityOf(obj);
    for (const auto& patch : patches_) {
      if (!patch->selector().Matches(id.group, id.kind, id.namespace_, id.name)) continue;
      LogFailure(patch->Apply(obj));
    }
    return CheckResult(obj);
  }

  // Patch by patch over all objects, which gives each object the same patches in the same
  // order as Normalize; jq patches run in one batch per patch.
  std::vector<errors::Status> NormalizeAll(const std::vector<json*>& objects) const override {
    std::vector<errors::Status> out(objects.size());
    std::vector<ObjectIdentity> ids(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i] == nullptr || objects[i]->is_null()) {
        out[i] = errors::Fail("invalid argument: unstructured is nil");
      } else if (!patches_.empty()) {
        ids[i] = IdentityOf(*objects[i]);
      }
    }
    for (const auto& patch : patches_) {
      std::vector<json*> selected;
      for (size_t i = 0; i < objects.size(); ++i) {
        if (!out[i]) continue;
        const ObjectIdentity& id = ids[i];
        if (patch->selector().Matches(id.group, id.kind, id.namespace_, id.name)) {
          selected.push_back(objects[i]);
        }
      }
      if (selected.empty()) continue;
      if (auto* jq_patch = dynamic_cast<const JQNormalizerPatch*>(patch.get())) {
        std::vector<PatchOutcome> outcomes;
        jq_patch->ApplyAll(selected, outcomes);
        for (const auto& o : outcomes) LogFailure(o);
      } else {
        for (json* obj : selected) LogFailure(patch->Apply(*obj));
      }
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      if (out[i] && !patches_.empty()) out[i] = CheckResult(*objects[i]);
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<NormalizerPatch>> patches_;
};

// The reference tokens of an RFC 6901 pointer.
errors::Result<std::vector<std::string>> ParsePointer(const std::string& pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') {
    return errors::Fail("JSON pointer must be empty or begin with '/' - was: '{}'", pointer);
  }
  std::string token;
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
      continue;
    }
    if (pointer[i] == '~') {
      if (i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
        continue;
      }
      return errors::Fail(
          "escape character '~' must be followed with '0' or '1' in JSON pointer '{}'", pointer);
    }
    token += pointer[i];
  }
  return tokens;
}

}  // namespace

errors::Result<std::shared_ptr<const engine::diff::Normalizer>> NewIgnoreNormalizer(
    const std::vector<v1alpha1::ResourceIgnoreDifferences>& ignore,
    const std::map<std::string, v1alpha1::ResourceOverride>& overrides,
    const IgnoreNormalizerOpts& opts) {
  std::vector<v1alpha1::ResourceIgnoreDifferences> rules = ignore;
  for (const auto& [key, override] : overrides) {
    auto [group, kind] = GroupKindForOverrideKeyOrEmpty(key);
    const auto& diff = override.ignore_differences;
    if (diff.json_pointers.empty() && diff.jq_path_expressions.empty()) continue;
    v1alpha1::ResourceIgnoreDifferences rule;
    rule.group = std::move(group);
    rule.kind = std::move(kind);
    rule.json_pointers = diff.json_pointers;
    rule.jq_path_expressions = diff.jq_path_expressions;
    rules.push_back(std::move(rule));
  }
  auto timeout = opts.jq_execution_timeout.count() > 0
                     ? opts.jq_execution_timeout
                     : std::chrono::nanoseconds(kDefaultJQExecutionTimeout);
  std::vector<std::unique_ptr<NormalizerPatch>> patches;
  for (const auto& rule : rules) {
    Selector selector{rule.group, rule.kind, rule.namespace_, rule.name};
    for (const auto& pointer : rule.json_pointers) {
      auto tokens = ParsePointer(pointer);
      if (!tokens) return errors::Fail(tokens.error());
      patches.push_back(std::make_unique<JSONPatchNormalizerPatch>(selector, std::move(*tokens)));
    }
    for (const auto& expression : rule.jq_path_expressions) {
      std::string program = gofmt::Sprintf("del(%s)", expression);
      if (auto st = jq::Compile(program); !st) return errors::Fail(st.error());
      patches.push_back(
          std::make_unique<JQNormalizerPatch>(selector, expression, std::move(program), timeout));
    }
  }
  return std::make_shared<IgnoreNormalizer>(std::move(patches));
}

}  // namespace vuvedu::vorn::normalizers
