// Runs one script in a sandboxed interpreter state (internal to util/lua).
//
// Every run has a state of its own, made for it and closed when it ends: nothing a script does
// reaches another run. The state holds `obj` (the object) and `actionParams` (the parameters,
// as strings), with the package, base and table libraries and the reduced "os" library; with
// `open_libs` also the string, math and coroutine libraries and the interpreter's own os
// library reduced to its clock and time functions (time and date are the reduced library's).
// In both modes nothing loads native code or precompiled chunks, reads files or runs commands:
// no package.loadlib, no C or file searchers for require, no dofile or loadfile, no io or debug
// library, no newproxy, and the script itself, load and loadstring accept only source text.
//
// A run is cut off one second after it starts: an instruction-count hook stops the script even
// when it catches errors (xpcall's message handler included, which runs as ordinary code once
// the failed call has unwound); string patterns are matched by a bounded matcher that keeps the
// deadline; string.rep refuses results over 16 MiB, os.date formats over 512 bytes, the result
// over 16 MiB once encoded, and a state's memory is capped, so that no single library call can
// run unbounded. math.random draws from a generator of the state's own.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::lua {

// What a script returned: the interpreter's type name of the value, and for a table its JSON
// encoding (or the encoding's failure).
struct ScriptResult {
  std::string type;
  std::optional<errors::Result<nlohmann::json>> table;
};

using ActionParams = std::vector<std::pair<std::string, std::string>>;

// The time limit of one run.
inline constexpr std::chrono::milliseconds kScriptTimeout{1000};

// Runs `script` with the globals `obj` and `actionParams`. Errors: syntax errors as the
// interpreter words them, run-time errors without stack trace, "script run exceeded its time
// limit of 1s", "not enough memory".
errors::Result<ScriptResult> RunScript(const nlohmann::json& obj, std::string_view script,
                                       bool open_libs, const ActionParams& params);

}  // namespace vuvedu::lua
