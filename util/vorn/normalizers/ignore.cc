#include "util/vorn/normalizers/ignore.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/jq/jq.h"
#include "platform/kube/object.h"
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

// A jq program "del(<expression>)" run with a time-out.
class JQNormalizerPatch final : public NormalizerPatch {
 public:
  JQNormalizerPatch(Selector selector, std::string program, std::chrono::nanoseconds timeout)
      : NormalizerPatch(std::move(selector)), program_(std::move(program)), timeout_(timeout) {}

  PatchOutcome Apply(json& doc) const override {
    return Outcome(jq::Runner::Shared().Run(program_, doc.dump(), timeout_), doc);
  }

  // Applies to each document whose slot in `docs` is set, in one batch of runs.
  void ApplyAll(const std::vector<json*>& docs, std::vector<PatchOutcome>& outcomes) const {
    std::vector<std::string> texts;
    texts.reserve(docs.size());
    for (json* d : docs) texts.push_back(d->dump());
    // Large batches are shared among workers, one part per processor.
    constexpr size_t kMinPart = 256;
    size_t parts =
        std::min<size_t>(jq::UsableProcessors(), (texts.size() + kMinPart - 1) / kMinPart);
    parts = std::max<size_t>(parts, 1);
    const size_t per_part = (texts.size() + parts - 1) / parts;
    outcomes.resize(docs.size());
    auto run_part = [&](size_t begin, size_t end) {
      std::vector<std::string_view> inputs(texts.begin() + static_cast<ptrdiff_t>(begin),
                                           texts.begin() + static_cast<ptrdiff_t>(end));
      auto runs = jq::Runner::Shared().RunBatch(program_, inputs, timeout_);
      for (size_t i = begin; i < end; ++i) {
        outcomes[i] = runs ? Outcome((*runs)[i - begin], *docs[i])
                           : Outcome(errors::Fail(runs.error()), *docs[i]);
      }
    };
    std::vector<std::jthread> helpers;
    for (size_t p = 1; p < parts; ++p) {
      size_t begin = p * per_part;
      size_t end = std::min(texts.size(), begin + per_part);
      if (begin < end) helpers.emplace_back(run_part, begin, end);
    }
    run_part(0, std::min(texts.size(), per_part));
  }

 private:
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

  std::string program_;
  std::chrono::nanoseconds timeout_;
};

struct ObjectIdentity {
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;
};

ObjectIdentity IdentityOf(const json& obj) {
  auto gvk = ::vuvedu::kube::GroupVersionKindOf(obj);
  ObjectIdentity id{gvk.group, gvk.kind, "", ""};
  if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) {
    id.namespace_ = md->value("namespace", "");
    id.name = md->value("name", "");
  }
  return id;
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

class IgnoreNormalizer final : public BatchNormalizer {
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

errors::Result<std::shared_ptr<const BatchNormalizer>> NewIgnoreNormalizer(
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
      patches.push_back(std::make_unique<JQNormalizerPatch>(selector, std::move(program), timeout));
    }
  }
  return std::make_shared<IgnoreNormalizer>(std::move(patches));
}

}  // namespace vuvedu::vorn::normalizers
