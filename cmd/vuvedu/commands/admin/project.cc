// The `proj` group, `generate-spec` and the name patterns of `update-role-policy`.
#include "cmd/vuvedu/commands/admin/project.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/project.h"
#include "cmd/vuvedu/commands/admin/admin.h"
#include "cmd/vuvedu/commands/admin/resource_print.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/codec/codec.h"
#include "platform/cli/flag.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"

namespace vuvedu::commands::admin {

namespace {

// A character class of a file-name pattern: "[" then "^" or "!" to negate, then one or more
// characters or ranges "a-z" ("\" escapes the next character), then "]".
struct CharClass {
  bool negated = false;
  // Both ends are inclusive. A lone character is kept as a range with equal ends, so "[a-f_]"
  // gives ('a', 'f') and ('_', '_').
  std::vector<std::pair<char, char>> ranges;
  size_t end = 0;  // just after the "]"

  bool Takes(char c) const {
    bool in = false;
    for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
    // The comparison flips the answer for a negated class: with "[!0-9]", '5' lies in the range
    // and true != true refuses it, while 'x' is taken.
    return in != negated;
  }
};

// One character of a class at `i`, which moves past it; nullopt where none may stand.
std::optional<char> ClassChar(std::string_view p, size_t& i) {
  // A bare "-" or "]" is refused as a member and has to be escaped: "[\-a]" parses, "[-a]" does
  // not.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\' && ++i == p.size()) return std::nullopt;
  return p[i++];
}

// The class opening at `open`, or nullopt when it is malformed (unclosed, empty, a bad range).
std::optional<CharClass> ParseClass(std::string_view p, size_t open) {
  CharClass c;
  size_t i = open + 1;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    c.negated = true;
    ++i;
  }
  while (true) {
    if (i >= p.size()) return std::nullopt;
    // "]" closes the class once it holds something. For "[]" the ranges are still empty, so the
    // "]" goes on to ClassChar, which refuses it.
    if (p[i] == ']' && !c.ranges.empty()) {
      c.end = i + 1;
      return c;
    }
    auto lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    // Without a following "-" the character is its own upper end. The order of the ends is not
    // checked: "[z-a]" parses and holds no character.
    char hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      auto upper = ClassChar(p, i);
      if (!upper) return std::nullopt;
      hi = *upper;
    }
    c.ranges.emplace_back(*lo, hi);
  }
}

// MatchFrom relies on this check: it dereferences parsed classes and reads the character after a
// "\" without testing either again.
bool ValidPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
    } else if (p[i] == '[') {
      auto c = ParseClass(p, i);
      if (!c) return false;
      // Steps back by one because the loop's own ++i follows. For "[ab]c" the end is 4, i becomes
      // 3, and the next round starts at 'c'.
      i = c->end - 1;
    }
  }
  return true;
}

// Matches a valid pattern from `pi` against the name from `ni`; "*" and "?" do not take "/".
bool MatchFrom(std::string_view p, size_t pi, std::string_view name, size_t ni) {
  while (pi < p.size()) {
    if (p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      // Tries the rest of the pattern after the star has taken no character, then one, and so on:
      // for "*er" against "deployer" the rest first matches at k = 6. The loop leaves only by
      // returning, so the code below does not run for a star.
      for (size_t k = ni;; ++k) {
        if (MatchFrom(p, pi, name, k)) return true;
        if (k == name.size() || name[k] == '/') return false;
      }
    }
    if (ni == name.size()) return false;
    if (p[pi] == '?') {
      if (name[ni] == '/') return false;
      ++pi;
    } else if (p[pi] == '[') {
      auto c = ParseClass(p, pi);
      if (!c->Takes(name[ni])) return false;
      pi = c->end;
    } else {
      if (p[pi] == '\\') ++pi;
      if (p[pi] != name[ni]) return false;
      ++pi;
    }
    ++ni;
  }
  // Name left over after the pattern is a mismatch: "dep" does not match "deploy".
  return ni == name.size();
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  // More than a shortcut: a star in MatchFrom stops at "/", so a name such as "a/b" matches "*"
  // through this line alone.
  if (pattern == "*") return true;
  return ValidPattern(pattern) && MatchFrom(pattern, 0, name, 0);
}

std::unique_ptr<pcli::Command> NewProjectsCommand() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "proj";
  cmd->short_description = "Manage projects configuration";
  cmd->run = RunGroup;
  cmd->AddCommand(NewGenProjectSpecCommand());
  cmd->AddCommand(NewUpdatePolicyRuleCommand());
  cmd->AddCommand(NewProjectAllowListGenCommand());
  return cmd;
}

std::unique_ptr<pcli::Command> NewGenProjectSpecCommand() {
  struct Flags {
    cmd::util::ProjectOpts opts;
    std::string output;
    std::string file;
    bool inline_ = false;
  };
  // The flags are bound by address to these fields, and the closure's share of the pointer keeps
  // them alive after this function returns.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate-spec PROJECT";
  cmd->short_description = "Generate declarative config for a project";
  cmd->example = cli::Examples(R"(
  # Generate a YAML configuration for a project named "myproject"
  vuvedu admin proj generate-spec myproject

  # Generate a JSON configuration for a project named "anotherproject" and specify an output file
  vuvedu admin proj generate-spec anotherproject --output json --file config.json

  # Generate a YAML configuration for a project named "someproject" and write it back to the input file
  vuvedu admin proj generate-spec someproject --inline --file someproject.yaml)");
  cmd->run = [f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto proj = cmd::util::ConstructAppProj(f->file, args, c, f->opts);
    cli::CheckError(proj);
    // The writer is requested after the project has been built, so a project that cannot be built
    // produces no output.
    auto out = getOutWriter(f->inline_, f->file);
    cli::CheckError(out);
    cli::CheckError(PrintResources(f->output, out->writer(),
                                   {nlohmann::json::parse(codec::ToJSON(*proj))}));
    cli::CheckError(out->Close());
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->output, "output", "o", "yaml", "Output format. One of: json|yaml");
  fl.StringVarP(&f->file, "file", "f", "", "Filename or URL to Kubernetes manifests for the project");
  fl.BoolVarP(&f->inline_, "inline", "i", false,
              "If set then generated resource is written back to the file specified in --file "
              "flag");
  // The flag exists: setting its annotation cannot fail.
  (void)fl.SetAnnotation("file", pcli::kBashCompFilenameExt, {"json", "yaml", "yml"});
  cmd::util::AddProjFlags(*cmd, f->opts);
  return cmd;
}

}  // namespace vuvedu::commands::admin
