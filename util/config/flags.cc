/*
 * Splits the text of VUVEDU_OPTS into words by shell-like quoting rules, turns them into a table
 * of flag defaults and answers typed lookups from it. LoadFlags and SetFlagDefaults replace the
 * one process-wide table, which the getters read without a lock, so it has to be filled before
 * they are used. Malformed text comes back as an error from LoadFlags, while a number or list that
 * can't be read is reported through log::Fatal at lookup.
 */
#include "util/config/flags.h"

#include <climits>
#include <cstdlib>

#include "platform/cli/flag.h"
#include "util/cli/fatal.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::config {
namespace {

using errors::Fail;

std::map<std::string, std::string>& Table() {
  static std::map<std::string, std::string> table;
  return table;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

errors::Result<std::vector<std::string>> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: a '' b gives three words, the middle one
  // empty.
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("Unterminated backslash-escape");
      // A backslash before a line break joins the lines: both characters vanish and the current
      // word goes on.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail("Unterminated single-quoted string");
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash is dropped only before a line break, $, `, " or another
        // backslash; before other characters it stays in the word.
        if (d == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) return Fail("Unterminated double-quoted string");
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

errors::Result<std::map<std::string, std::string>> ParseFlagDefaults(std::string_view opts) {
  auto words = SplitWords(opts);
  if (!words) return Fail(words.error());
  std::map<std::string, std::string> table;
  // The name still waiting for its value. "--a --b 5" gives a = "true" and b = "5", while in "--a
  // 1 2" the "2" has no name waiting and is an error.
  std::string pending;
  for (const auto& word : *words) {
    if (word.starts_with("--")) {
      if (!pending.empty()) table[pending] = "true";
      pending = word.substr(2);
      continue;
    }
    if (pending.empty()) return Fail("VUVEDU_OPTS invalid at '{}'", word);
    table[pending] = word;
    pending.clear();
  }
  if (!pending.empty()) table[pending] = "true";

  // "--name=value" arrives as a switch named "name=value"; a separately given value wins.
  std::map<std::string, std::string> split;
  for (const auto& [name, value] : table) {
    auto eq = name.find('=');
    if (eq == std::string::npos || value != "true") continue;
    std::string key = name.substr(0, eq);
    // With "--port=1 --port 2" the table already holds port = "2", so the 1 is ignored. The
    // unsplit entry "port=1" stays in the table as well.
    if (!table.count(key) && !split.count(key)) split[key] = name.substr(eq + 1);
  }
  table.merge(split);
  return table;
}

errors::Status LoadFlags() {
  // Clearing first means that a parse error leaves no defaults, not those of an earlier load.
  Table().clear();
  const char* opts = std::getenv("VUVEDU_OPTS");
  auto table = ParseFlagDefaults(opts ? opts : "");
  if (!table) return Fail(table.error());
  Table() = std::move(*table);
  return {};
}

void SetFlagDefaults(std::map<std::string, std::string> table) { Table() = std::move(table); }

std::string GetFlag(std::string_view name, std::string_view def) {
  auto it = Table().find(std::string(name));
  return it == Table().end() ? std::string(def) : it->second;
}

// Only the exact text "true" counts; "1" or "TRUE" give false.
bool GetBoolFlag(std::string_view name) { return GetFlag(name, "false") == "true"; }

int GetIntFlag(std::string_view name, int def) {
  auto it = Table().find(std::string(name));
  if (it == Table().end()) return def;
  auto value = env::Atoi(it->second);
  if (!value) {
    log::Fatal(
        gofmt::Sprintf("invalid value for --%s in VUVEDU_OPTS: %s", name, value.error().message()));
  }
  // The parsed number can be wider than an int, so the range is checked before the cast.
  if (*value < INT_MIN || *value > INT_MAX) {
    log::Fatal(gofmt::Sprintf("invalid value for --%s in VUVEDU_OPTS: %q is out of range", name,
                              it->second));
  }
  return static_cast<int>(*value);
}

std::vector<std::string> GetStringSliceFlag(std::string_view name,
                                            const std::vector<std::string>& def) {
  auto it = Table().find(std::string(name));
  if (it == Table().end()) return def;
  // The value is one CSV record, so a,"b,c" gives the two items a and b,c.
  auto record = platform::cli::ReadCSVRecord(it->second);
  if (!record) log::Fatal(record.error().message());
  return *record;
}

std::string& LogFormat() {
  static std::string format;
  return format;
}

std::string& LogLevel() {
  static std::string level;
  return level;
}

// Passes on the two texts as they are now, so they have to be set through their references before
// this call.
void InitConfig() {
  cli::SetLogFormat(LogFormat());
  cli::SetLogLevel(LogLevel());
}

}  // namespace vuvedu::config
