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
// "$var.field", "$", a literal (string "..." or `raw`, character 'c', number, true, false, nil)
// or a parenthesised pipeline. Variables are declared with "$x := pipeline" and assigned with
// "$x = pipeline". Control: if / else if / else / end, range (over lists by index and maps in
// sorted key order; "$i, $v :=" names index and value; else when empty; break and continue),
// with / else with / else, define "name", template "name" pipeline, block "name" pipeline
// (define and execute in one). Built-in functions: and, or, not, len, index, slice, eq, ne, lt,
// le, gt, ge, print, printf, println, html, js, urlquery, call.
//
// Values are typed as the template language of Helm types them. By default the data is typed
// as decoded JSON: every number is a float64 (so "{{ printf \"%T\" .replicas }}" prints
// "float64" and "{{ .replicas }}" of 3 prints "3"), a map is map[string]interface {}, a list
// []interface {}. Data that stands for generic Kubernetes objects is typed as those objects hold
// their numbers instead (DataTyping::kObject): an integer is an int64 ("{{ printf \"%d\"
// .metadata.generation }}" prints "3", 1000000 prints "1000000"), any other number a float64.
// The typing covers the data's own numbers only: what functions return is typed as above.
// Number literals are int (or float64 with a fraction or exponent), and the functions give the
// types their Helm namesakes give: int, int64, float64, string, []interface {}, []string, times,
// durations, versions. Those types decide what comparisons allow ("eq 1 1.0" fails with
// "incompatible types for comparison"), what printf prints and which arguments a function takes.
// Truth: false, 0, "", nil, and empty lists and maps are false. A field of a map that the map
// lacks is governed by the missing-key option; a field of a non-map fails with "can't evaluate
// field NAME in type TYPE". Errors read as
// "template: NAME:LINE:COL: executing \"NAME\" at <ACTION>: CAUSE".
//
// A template that changes a map of its data (set, unset, merge, mergeOverwrite) changes its own
// copy: the caller's data and other executions never see the change.
//
// Execution is bounded: every action, iteration and template call counts one step, as does
// the work inside functions that loop or build (seq, until, repeat and the like), and the
// output and the values built have a size limit; passing either ends execution with an error,
// so a template that loops or grows without end cannot hang its caller. A parsed template is
// immutable during Execute: one template may be executed from many threads at once.
//
// Functions bound per run: data is JSON and holds no functions, so functions that belong to
// one execution (a "repo" namespace bound to the object a notification is about) are handed to
// Execute in a function set of their own, keyed by dotted names, and reached with "call" and a
// field chain from the data's root:
//
//   tmpl::FuncMap bound{{"repo.GetAppDetails", [&](auto args) { ... }}};
//   t.Parse("{{ (call .repo.GetAppDetails).Type }}");      // parsed once
//   auto out = t.Execute(data, &bound);                      // bound for this run only
//
// "call .a.b x y" calls the function named "a.b" of the run's set, else of Funcs, with the
// remaining arguments; a chain that names no function fails with "error calling call:
// non-function .a.b of type T". Calls by plain name also look in the run's set first; a name given
// to Funcs without a body (an empty Function) is only declared for Parse and must be bound per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::tmpl {

// A template function: receives its evaluated arguments as JSON, returns a value or an error
// (which ends execution, reported as "error calling NAME: CAUSE"). Arguments reach it as JSON
// texts, numbers and structures: an int as a JSON integer, a float64 as a JSON float, a time as
// its RFC 3339 text, a duration as its nanoseconds, a version as its text. What it returns is
// typed as decoded JSON (its numbers are float64), whatever the data's typing.
using Function = std::function<errors::Result<nlohmann::json>(std::span<const nlohmann::json>)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

// What a field that a map lacks yields.
enum class MissingKey {
  kDefault,  // nothing: prints "<no value>"
  kZero,     // the zero value of the map's elements (JSON maps hold any value: null)
  kError,    // fails with: map has no entry for key "NAME"
};

// How the numbers of the data handed to Execute are typed.
enum class DataTyping : std::uint8_t {
  kDecodedJSON,  // every number a float64, as JSON decoding types it
  kObject,       // as a generic Kubernetes object holds them: an integer an int64 (a float64
                 // past the int64 range), a number with a fraction or exponent a float64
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
  // How the numbers of the data are typed (by default as decoded JSON). Call before Execute.
  Template& SetDataTyping(DataTyping typing);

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

// A JSON value printed as an action prints data: strings as they are, null as "<no value>",
// lists as "[a b]", maps as "map[k:v]" with sorted keys, numbers as float64 prints them ("3",
// "1.5", "1e+06", "1.2345678e+07").
std::string ToText(const nlohmann::json& value);

// The truth of a value (see above).
bool IsTrue(const nlohmann::json& value);

// The general function library, the functions Helm gives its charts under the same names, with
// the same argument types, results, and error texts: string, list, dictionary, math (int64
// arithmetic that wraps; decimal float math), encoding, JSON, regular expression, path, date,
// semantic-version, URL, type, default and cryptographic functions. Built once; shared
// read-only. Zones come from the system's time-zone files; a zone that cannot be loaded is UTC,
// as there. Functions that read the process environment or resolve host names (env, expandenv,
// getHostByName) are not part of it.
//
// The cryptographic functions give what Helm gives, so the outputs of one check against the
// other: bcrypt and htpasswd hashes; derivePassword by the Master Password algorithm (version
// 3); genPrivateKey of "rsa" (4096 bits), "ecdsa" (P-256), "ed25519" and "dsa" as PEM; CA,
// self-signed and signed certificates as values with the fields Cert and Key (PEM); encryptAES
// and decryptAES as AES-256-CBC with the password as key (cut or padded with zero bytes to 32),
// a random IV before the ciphertext, PKCS#7 padding, base64. The random functions
// (randAlphaNum, randAlpha, randAscii, randNumeric, randInt, shuffle, randBytes, uuidv4) draw
// from the system's cryptographic generator; a failure of it fails the call.
std::shared_ptr<const FuncMap> GenericFunctions();

}  // namespace vuvedu::tmpl
