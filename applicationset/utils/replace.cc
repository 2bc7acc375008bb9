// Rendering one text: flat placeholder substitution and text templates with a cache of parsed
// templates.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "applicationset/utils/render.h"
#include "applicationset/utils/template_functions.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::utils {

using nlohmann::json;

namespace {

constexpr std::string_view kOpen = "{{", kClose = "}}";

// Whether some line holds "{{" followed later on the same line by "}}". Linear: the "}}" found
// for one "{{" serves every later "{{" before it.
bool HasPlaceholder(std::string_view text) {
  std::size_t at = 0, close = 0;
  bool close_known = false;
  while (true) {
    std::size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) return false;
    if (!close_known || close < open + kOpen.size()) {
      close = text.find(kClose, open + kOpen.size());
      close_known = true;
    }
    if (close == std::string_view::npos) return false;
    std::size_t eol = text.find('\n', open);
    if (eol == std::string_view::npos || close < eol) return true;
    at = eol + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

errors::Result<std::string> ReplaceFlat(std::string_view text, const json& params) {
  if (!HasPlaceholder(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      return errors::Fail(errors::Error::Wrap(
          "invalid template",
          errors::Error(gofmt::Sprintf("Cannot find end tag=%q in the template=%q starting from %q",
                                       kClose, text, text.substr(open)))));
    }
    std::string_view tag = text.substr(open + kOpen.size(), close - open - kOpen.size());
    std::string_view name = TrimSpace(tag);
    const json* value = nullptr;
    if (!name.empty() && params.is_object()) {
      auto it = params.find(name);
      if (it != params.end() && it->is_string()) value = &*it;
    }
    if (value) {
      out += value->get_ref<const std::string&>();
    } else {
      out.append(kOpen).append(tag).append(kClose);
    }
    at = close + kClose.size();
  }
  out.append(text.substr(at));
  return out;
}

// Parsed templates by option list and text. A parsed template is immutable during Execute, so
// one entry serves every thread; the results equal those of a fresh parse of the text. Bounded:
// when either bound is passed the parsed texts are dropped and parsed again as they come.
class TemplateCache {
 public:
  // `text` parsed on `base`, the clone WithOptions gave for `options`. Errors: the parser's.
  errors::Result<std::shared_ptr<const tmpl::Template>> Parsed(
      std::string_view text, const std::vector<std::string>& options,
      const std::shared_ptr<const tmpl::Template>& base) {
    {
      std::shared_lock lock(mu_);
      if (auto it = by_options_.find(options); it != by_options_.end()) {
        auto found = it->second.parsed.find(text);
        if (found != it->second.parsed.end()) return found->second;
      }
    }
    auto parsed = std::make_shared<tmpl::Template>(*base);
    if (auto st = parsed->Parse(text); !st) return errors::Fail(st.error());
    std::unique_lock lock(mu_);
    if (count_ >= kMaxTemplates || bytes_ + text.size() > kMaxBytes) {
      for (auto& [_, e] : by_options_) e.parsed.clear();
      count_ = bytes_ = 0;
    }
    auto& entry = by_options_[options];
    auto [it, added] = entry.parsed.try_emplace(std::string(text), std::move(parsed));
    if (added) {
      ++count_;
      bytes_ += text.size();
    }
    return it->second;
  }

  // A clone of the base template with `options` applied, which also checks the options.
  errors::Result<std::shared_ptr<const tmpl::Template>> WithOptions(
      const std::vector<std::string>& options) {
    {
      std::shared_lock lock(mu_);
      if (auto it = by_options_.find(options); it != by_options_.end() && it->second.base)
        return it->second.base;
    }
    auto base = std::make_shared<tmpl::Template>(BaseTemplate());
    for (const auto& option : options) {
      if (auto st = base->Option(option); !st) return errors::Fail(st.error());
    }
    std::unique_lock lock(mu_);
    if (by_options_.size() >= kMaxOptionLists) {
      by_options_.clear();
      count_ = bytes_ = 0;
    }
    auto& entry = by_options_[options];
    if (!entry.base) entry.base = std::move(base);
    return entry.base;
  }

 private:
  static constexpr std::size_t kMaxTemplates = 16384;
  static constexpr std::size_t kMaxBytes = 32u << 20;
  static constexpr std::size_t kMaxOptionLists = 256;

  struct Entry {
    std::shared_ptr<const tmpl::Template> base;
    std::map<std::string, std::shared_ptr<const tmpl::Template>, std::less<>> parsed;
  };
  std::shared_mutex mu_;
  std::map<std::vector<std::string>, Entry> by_options_;
  std::size_t count_ = 0, bytes_ = 0;
};

TemplateCache& Cache() {
  static TemplateCache* cache = new TemplateCache();  // lives as long as the process
  return *cache;
}

errors::Result<std::string> ReplaceTemplate(std::string_view text, const json& params,
                                            const std::vector<std::string>& options) {
  auto base = Cache().WithOptions(options);
  if (!base) return errors::Fail(base.error());
  // A text without an action prints itself.
  if (text.find(kOpen) == std::string_view::npos) return std::string(text);
  auto parsed = Cache().Parsed(text, options, *base);
  if (!parsed) {
    return errors::Fail(
        errors::Error::Wrap(fmt::format("failed to parse template {}", text), parsed.error()));
  }
  auto out = (*parsed)->Execute(params);
  if (!out) {
    return errors::Fail(
        errors::Error::Wrap(fmt::format("failed to execute go template {}", text), out.error()));
  }
  return std::move(*out);
}

}  // namespace

errors::Result<std::string> Render::Replace(std::string_view text, const json& params,
                                            bool use_go_template,
                                            const std::vector<std::string>& options) const {
  if (use_go_template) return ReplaceTemplate(text, params, options);
  return ReplaceFlat(text, params);
}

}  // namespace vuvedu::applicationset::utils
