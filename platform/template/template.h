// Text templates: a text with actions between "{{" and "}}" that is parsed once and executed
// many times against a JSON value.
//
//   tmpl::Template t("deep-link");
//   t.Funcs(tmpl::GenericFunctions());
//   if (auto st = t.Parse("https://logs/{{ .app.metadata.name | lower }}"); !st) ...
//   auto out = t.Execute(data);   // Result<std::string>
//
// The language: text is copied; "{{ pipeline }}" prints the pipeline's value; "{{- " and " -}}"
// trim the white space before and after the action; "{{/* ... */}}" is a comment. A pipeline is
// a chain of commands joined by "|", the value of each passed as the last argument of the next.
// A command is a function name with arguments, or a single operand: ".", ".field.chain",
// "$var.field", "$", a literal (string "..." or `raw`, number, true, false, nil) or a
// parenthesised pipeline. Variables are declared with "$x := pipeline" and assigned with
// "$x = pipeline". Control: if / else if / else / end, range (over lists by index, maps in
// sorted key order, and non-negative integers; "$i, $v :=" names index and value; else when
// empty; break and continue), with / else with / else, define "name", template "name" pipeline,
// block "name" pipeline (define and execute in one). Built-in functions: and, or, not, len,
// index, slice, eq, ne, lt, le, gt, ge, print, printf, println, html, js, urlquery, call.
//
// Values are JSON values. Truth: false, 0, "", null, and empty lists and maps are false. A field
// of a map that the map lacks is governed by the missing-key option; a field of a non-map fails
// with "can't evaluate field NAME in type TYPE". Errors read as
// "template: NAME:LINE:COL: executing \"NAME\" at <ACTION>: CAUSE".
//
// Execution is bounded: every action, iteration and template call counts one step, and the
// output has a size limit; passing either ends execution with an error, so a template that
// loops or grows without end cannot hang its caller. A parsed template is immutable during
// Execute: one template may be executed from many threads at once.
//
// Functions bound per run: values are JSON and hold no functions, so functions that belong to
// one execution (a "repo" namespace bound to the object a notification is about) are handed to
// Execute in a function set of their own, keyed by dotted names, and reached with "call" and a
// field chain from the data's root:
//
//   tmpl::FuncMap bound{{"repo.GetAppDetails", [&](auto args) { ... }}};
//   t.Parse("{{ (call .repo.GetAppDetails).Type }}");      // parsed once
//   auto out = t.Execute(data, &bound);                      // bound for this run only
//
// "call .a.b x y" calls the function named "a.b" of the run's set, else of Funcs, with the
// remaining arguments; a chain that names no function fails with "can't call non-function
// .a.b (type T)". Calls by plain name also look in the run's set first; a name given to Funcs
// without a body (an empty Function) is only declared for Parse and must be bound per run.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::tmpl {

// A template function: receives its evaluated arguments, returns a value or an error (which
// ends execution, reported as "error calling NAME: CAUSE").
using Function = std::function<errors::Result<nlohmann::json>(std::span<const nlohmann::json>)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

// What a field that a map lacks yields.
enum class MissingKey {
  kDefault,  // nothing: prints "<no value>"
  kZero,     // the zero value of the map's elements (JSON maps hold any value: null)
  kError,    // fails with: map has no entry for key "NAME"
};

struct Limits {
  std::size_t max_steps = 1'000'000;   // actions, iterations and calls per execution
  std::size_t max_output = 16u << 20;  // bytes written per execution
  std::size_t max_depth = 200;         // nested template calls
};

class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(const Template&);  // a clone: shares the functions and parsed definitions
  Template& operator=(const Template&);
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& Name() const;

  // Adds functions that Parse may reference (they override built-ins of the same name). Call
  // before Parse.
  Template& Funcs(const FuncMap& funcs);
  Template& Funcs(std::shared_ptr<const FuncMap> funcs);

  // Applies one option: "missingkey=default", "missingkey=invalid", "missingkey=zero" or
  // "missingkey=error". Anything else: the error "unrecognized option: OPTION".
  errors::Status Option(std::string_view option);
  Template& SetLimits(const Limits& limits);

  // Parses `text` as this template's body; its "define"s and "block"s are added to the set of
  // named templates. Errors: "template: NAME:LINE: CAUSE" (an unknown function reads
  // `function "NAME" not defined`).
  errors::Status Parse(std::string_view text);

  // Executes the body with `data` as "." and the functions of `funcs` (may be null) bound for
  // this run. Fails when nothing was parsed.
  errors::Result<std::string> Execute(const nlohmann::json& data,
                                      const FuncMap* funcs = nullptr) const;
  // Executes the named template of the set.
  errors::Result<std::string> ExecuteTemplate(std::string_view name, const nlohmann::json& data,
                                              const FuncMap* funcs = nullptr) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Go-style printing of a value: strings as they are, null as "<no value>", lists as "[a b]",
// maps as "map[k:v]" with sorted keys, integral numbers without a fraction, other numbers in the
// shortest form that reads back ("1.5", "1e+06").
std::string ToText(const nlohmann::json& value);

// The truth of a value (see above).
bool IsTrue(const nlohmann::json& value);

// The general function library: string, list, dictionary, math, encoding, regular expression,
// path, date, semantic-version, type, default and cryptographic functions (bcrypt and htpasswd
// hashes; RSA, ECDSA and Ed25519 keys; CA, self-signed and signed certificates as maps
// {"Cert": PEM, "Key": PEM}; AES-256-GCM encryption as base64 of nonce, ciphertext and tag).
// Built once; shared read-only. Times travel as RFC 3339 texts in UTC and print in UTC unless a
// zone is named (zones come from the system's time-zone files). Functions that read the process
// environment or resolve host names are not part of it. The random functions (randAlphaNum,
// randAlpha, randAscii, randNumeric, randInt, shuffle, randBytes, uuidv4) draw from the
// system's cryptographic generator; a failure of it fails the call.
//
// derivePassword COUNTER TYPE PASSWORD USER SITE gives a site's password from one master
// password, the same every time for the same five arguments:
//   1. key  = scrypt(PASSWORD, salt "vuvedu.derivePassword.key" + be32(len USER) + USER,
//                    N 32768, r 8, p 2), 64 bytes;
//   2. seed = HMAC-SHA256(key, "vuvedu.derivePassword.site" + be32(len SITE) + SITE
//                         + be32(COUNTER)), 32 bytes;
//   3. the layouts of TYPE (below) give layout number seed[0] mod their count;
//   4. character i of that layout, a class letter, becomes class[seed[i + 1] mod len(class)].
// Lengths count bytes; be32 is a 32-bit big-endian number; COUNTER is 0 to 4294967295.
// Classes: L "abcdefghijkmnopqrstuvwxyz", U "ABCDEFGHJKLMNPQRSTUVWXYZ", D "0123456789",
// S "!#$%&*+-=?@^_~", A = U L D (concatenated in that order), X = U L D S.
// Types and their layouts:
//   maximum  "ULDSXXXXXXXXXXXXXXXX" "XXXXXXXXXXXXXXXXSDLU" "XXXXXXXXULDSXXXXXXXX"
//   long     "ULLLDLLLSLLLDD" "LLLDULLLSLLLDD" "ULLSLLLDLLLDDL"
//   medium   "ULLDLLSD" "LLDSULLD"
//   short    "ULDD" "LLDS"
//   basic    "AAAAAAAA"
//   pin      "DDDD"
// Another type or a counter out of range fails the call.
std::shared_ptr<const FuncMap> GenericFunctions();

}  // namespace vuvedu::tmpl
