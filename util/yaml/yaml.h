// YAML in and out of the JSON value model.
//
// The system writes YAML one way everywhere, as Kubernetes tools print it: block style, map
// keys sorted, two-space indent, sequences inside a map not indented ("key:\n- a"), strings
// quoted only where plain text would read as something else, multi-line strings as literal
// blocks. It reads YAML (or JSON, which is YAML) into nlohmann::json as the Kubernetes client
// reads manifests (YAML 1.1 typing): plain scalars become integers (0x1F, 0755, 0o17, 0b101,
// 1_000), floats, booleans (true, yes, on, y and their opposites) or null, quoted ones stay
// strings; explicit tags convert (!!int "42" is 42, !!binary decodes base64) or refuse a value
// that does not fit; mapping keys resolve the same way and are then written as text ("y:" is
// the key "true", "0x1F:" is "31", "1.50:" is "1.5"); merge keys ("<<: *base") copy the maps
// they name. Text that is not valid UTF-8, values with no JSON form (.inf, .nan) and keys JSON
// cannot name (null) are errors, as are the escapes YAML 1.1 does not know ("\/" in a
// double-quoted scalar) and escapes of lone surrogates ("\ud800").
//
// A text whose first character past blanks is "{" and that holds JSON objects and arrays one
// after another is read as JSON, as the client reads it: there "\/" stands for "/" and a lone
// surrogate escape for U+FFFD. Any other text, flow-style YAML that starts with "{" included,
// is read as YAML.
//
//   std::cout << yaml::ToYAML(object);                      // ends with a newline
//   auto docs = yaml::ParseYAMLDocuments(manifest_text);    // "---" separated documents
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::yaml {

// The YAML text of `value`, ending with a newline. An empty object is "{}\n", an empty array
// "[]\n", null "null\n". Strings that would read back as another type ("true", "yes", "1",
// "1e3", "0x1F", "1:20", "null", "~", "", dates such as "2024-05-01") are double-quoted; strings
// a plain scalar cannot carry (a leading indicator such as "*", "- ", "@" or a quote, a
// leading or trailing blank, ": " or " #") are single-quoted; strings with control characters
// are double-quoted with escapes. Strings with newlines are literal blocks ("|", "|-" without
// a final newline, "|+" with several, "|2" when the text starts with a blank). Long texts are
// folded at blanks past column 80 onto indented continuation lines, as Go's encoder does.
std::string ToYAML(const nlohmann::json& value);

// Aliases may stand for at most this many values in one stream, counted as they would be
// expanded: a few nested anchors would otherwise make a short text take gigabytes.
inline constexpr std::uint64_t kMaxAliasedValues = 1'000'000;

// The error of a text whose aliases pass kMaxAliasedValues (compare with errors::Is):
// "yaml: document is too large: its aliases expand to more than 1000000 values".
const errors::Error& ErrAliasExpansion();

// Parses one YAML document (JSON accepted), typed as the file comment says. An empty text gives
// null. Anchors and aliases are resolved, within kMaxAliasedValues (else ErrAliasExpansion).
// Errors carry the line and column: "yaml: line 3, column 5: ...". Of a stream with several
// documents only the first is read; use ParseYAMLDocuments for streams.
errors::Result<nlohmann::json> ParseYAML(std::string_view text);

// Parses every document of a YAML stream (or every value of a JSON stream), in order. Documents
// that are empty or null (nothing between two "---", or only "null") are skipped. An error in any
// document fails the whole call, as do aliases past kMaxAliasedValues over the whole stream.
errors::Result<std::vector<nlohmann::json>> ParseYAMLDocuments(std::string_view text);

}  // namespace vuvedu::yaml
