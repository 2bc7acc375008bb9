// Flag defaults from the VUVEDU_OPTS environment variable.
//
// VUVEDU_OPTS holds flags in command-line form ("--server cd.example.com --grpc-web"). It is
// parsed once at start-up by LoadFlags into a process-wide table; flag declarations then take
// their defaults through the typed lookups:
//
//   if (auto st = config::LoadFlags(); !st) log::Fatal(st.error().message());
//   root.PersistentFlags().StringVar(&opts.server, "server",
//                                    config::GetFlag("server", env_server), "...");
//
// Word splitting follows POSIX shell rules (quotes and backslashes, no expansions). Walking the
// words, "--name" starts a flag, the next word that does not start with "--" is its value and a
// flag without a value is "true"; a value without a flag is an error. "--name=value" works for
// a flag without a separate value; a later occurrence of a name wins.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::config {

// Splits text into words by POSIX shell rules: blanks, tabs and newlines separate words;
// single quotes keep everything literally; inside double quotes a backslash escapes only
// $ ` " \ and newline; outside quotes a backslash makes the next character literal, and a
// backslash-newline pair is removed. Errors: "Unterminated single-quoted string",
// "Unterminated double-quoted string", "Unterminated backslash-escape".
errors::Result<std::vector<std::string>> SplitWords(std::string_view text);

// Parses a VUVEDU_OPTS value into a flag-defaults table. Error for unsplittable text and for
// "VUVEDU_OPTS invalid at '<word>'" (a value without a flag).
errors::Result<std::map<std::string, std::string>> ParseFlagDefaults(std::string_view opts);

// Parses VUVEDU_OPTS (unset counts as empty) into the process-wide table. On error the table is
// left empty; the caller ends start-up.
errors::Status LoadFlags();
// Replaces the process-wide table (tests and embedding programs).
void SetFlagDefaults(std::map<std::string, std::string> table);

// The table's value for `name`, else `def`.
std::string GetFlag(std::string_view name, std::string_view def);
// True exactly when GetFlag(name, "false") is "true".
bool GetBoolFlag(std::string_view name);
// `def` when absent; otherwise the value as a decimal integer. A value that is not one ends
// the process through the service logger's fatal line (status 1).
int GetIntFlag(std::string_view name, int def);
// `def` when absent; an empty list for an empty value; otherwise the value read as one CSV
// record. A malformed record ends the process through the service logger (status 1).
std::vector<std::string> GetStringSliceFlag(std::string_view name,
                                            const std::vector<std::string>& def);

// The process-wide log settings, bound to the `logformat` and `loglevel` flags of whichever
// root declares them.
std::string& LogFormat();
std::string& LogLevel();
// Applies the log settings to the service logger: the format, then the level. An unknown
// format ends the process with status 1, an unknown level through the shared error check
// (status 20). Registered to run before every command.
void InitConfig();

}  // namespace vuvedu::config
