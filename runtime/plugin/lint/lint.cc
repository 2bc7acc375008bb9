/*
 * Checks the names and flags of a command tree against lists of approved words and prints what
 * does not fit. The words come from a YAML document that is decoded before a runner exists, so a
 * bad document stops the process early. A run collects findings in a local map, merges them into
 * the runner's results and reports whether that run found nothing. Printing is a separate step
 * that shows the merged results.
 */
#include "runtime/plugin/lint/lint.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "runtime/component/output_writer.h"
#include "util/gofmt/gofmt.h"
#include "util/yaml/yaml.h"

namespace vuvedu::runtime::plugin::lint {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Keeps findings in the order they were first added and drops repeats with a linear search.
void Add(Results& results, const std::string& key, std::string finding) {
  auto& list = results[key];
  if (!Contains(list, finding)) list.push_back(std::move(finding));
}

// A missing or null key is no error and leaves the list empty, so words of that kind then match
// nothing. A value that is not a list, or an item that is not a text, fails with the key's name in
// the message.
errors::Status ReadList(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return errors::Fail("{}: expected a list, got {}", key, it->type_name());
  for (const auto& item : *it) {
    if (!item.is_string()) return errors::Fail("{}: expected texts, got {}", key, item.type_name());
    out.push_back(item.get<std::string>());
  }
  return {};
}

// The terms check: the root's name and its children's names.
void CheckTerms(const cli::Command& root, const CliTerms& terms, Results& results) {
  if (root.annotations.count("no-lint")) return;
  if (!Contains(terms.nouns, RawUse(root.use))) {
    // Findings about subcommands are filed under the root's use line too, so they appear together
    // in the table.
    Add(results, root.use,
        gofmt::Sprintf("unknown top-level term %s, expected standard noun", RawUse(root.use)));
  }
  for (const cli::Command* child : root.Commands()) {
    std::string word = RawUse(child->use);
    // These two names are exempt and need not be in the vocabulary.
    if (word == "lint" || word == "help") continue;
    if (!Contains(terms.nouns, word) && !Contains(terms.verbs, word)) {
      Add(results, root.use,
          gofmt::Sprintf("unknown subcommand term %s, expected standard term", word));
    }
  }
}

// The flags check, walking down from `cmd`.
void CheckFlags(cli::Command& cmd, const CliTerms& terms, Results& results) {
  // Compares the whole use line, and returning here also leaves out the commands below.
  if (cmd.use == "lint") return;
  cmd.LocalNonPersistentFlags().VisitAll([&](cli::Flag& flag) {
    // The "no-lint" annotation exempts a single local flag. The persistent flags below are checked
    // against the list alone.
    if (flag.annotations.count("no-lint") || Contains(terms.command_flags, flag.name)) return;
    Add(results, cmd.use, gofmt::Sprintf("unexpected flag %s, expected standard flag", flag.name));
  });
  cmd.PersistentFlags().VisitAll([&](cli::Flag& flag) {
    if (Contains(terms.global_flags, flag.name)) return;
    Add(results, cmd.use,
        gofmt::Sprintf("unexpected global flag %s, expected standard flag", flag.name));
  });
  for (cli::Command* child : cmd.Commands()) {
    if (child->Flags().HasFlags() || child->PersistentFlags().HasFlags()) {
      CheckFlags(*child, terms, results);
    }
  }
}

}  // namespace

// Without a blank, find gives npos and the whole text is returned.
std::string RawUse(std::string_view use) { return std::string(use.substr(0, use.find(' '))); }

errors::Result<CliTerms> LoadPluginWords(std::string_view yaml) {
  auto doc = yaml::ParseYAML(yaml);
  if (!doc) return errors::Fail(doc.error());
  if (!doc->is_object()) {
    return errors::Fail("expected a mapping of word lists, got {}", doc->type_name());
  }
  CliTerms terms;
  // Each key is paired with the list it fills. The first one that fails ends the loading, and the
  // lists already read are dropped with the local object.
  for (auto [key, list] : {std::pair{"nouns", &terms.nouns}, std::pair{"verbs", &terms.verbs},
                           std::pair{"global-flags", &terms.global_flags},
                           std::pair{"command-flags", &terms.command_flags}}) {
    if (auto st = ReadList(*doc, key, *list); !st) return errors::Fail(st.error());
  }
  return terms;
}

bool CommandLintRunner::Run() {
  // The lint command is normally a child of the tree it checks, so the start is its parent.
  // Without a parent it checks itself.
  cli::Command* root = cmd_->Parent() ? cmd_->Parent() : cmd_;
  // Kept apart from the stored results so that the return value speaks for this run only. Merging
  // through Add means a second run does not double the findings.
  Results found;
  CheckTerms(*root, terms_, found);
  CheckFlags(*root, terms_, found);
  for (auto& [key, findings] : found) {
    for (auto& finding : findings) Add(results_, key, std::move(finding));
  }
  return found.empty();
}

void CommandLintRunner::Output() {
  std::ostream& out = cmd_->OutOrStdout();
  auto writer = component::NewOutputWriterWithOptions(out, std::string(component::kTable), {},
                                                      {"command", "lint"});
  // The map yields commands in the sorted order of their use lines, not in tree order.
  for (const auto& [key, findings] : results_) {
    for (const auto& finding : findings) writer->AddRow({key, finding});
  }
  writer->Render();
  out << "---\n";
}

errors::Result<CommandLintRunner> NewCommandLinter(cli::Command* lint_cmd,
                                                   std::string_view vocabulary) {
  // An empty vocabulary selects the embedded one, so a caller cannot pass an empty document to
  // mean that no words are approved.
  auto terms = LoadPluginWords(vocabulary.empty() ? EmbeddedVocabulary() : vocabulary);
  if (!terms) {
    lint_cmd->OutOrStderr() << "Unmarshal: " << terms.error().message() << "\n";
    return errors::Fail(terms.error());
  }
  // The runner takes over the terms but keeps only a pointer to the command, which must outlive
  // it.
  return CommandLintRunner(std::move(*terms), lint_cmd);
}

}  // namespace vuvedu::runtime::plugin::lint
