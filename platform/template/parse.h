// The parsed form of a template: a tree of nodes built once by ParseText and only read by the
// executor. Every node keeps its place (line and column) and its text as the language prints
// it in errors ("at <.a.b>", "at <printf "%d" 1>").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::tmpl {

struct Pipe;

// A number literal with the forms it can take: an int, an unsigned, a float.
struct Number {
  bool is_int = false, is_uint = false, is_float = false;
  bool is_char = false;      // a character constant ('a')
  bool float_syntax = false;  // written with ".", "e" or "p": a float64 where any type will do
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

struct Operand {
  enum Kind : std::uint8_t {
    kDot,
    kNil,
    kBool,
    kNumber,
    kString,
    kField,       // .a.b
    kVariable,    // $x.a.b
    kIdentifier,  // a function name
    kPipe,        // ( pipeline )
    kChain,       // (pipeline).a.b, or a literal with fields
  };
  Kind kind = kDot;
  int line = 1, col = 0;
  std::string text;                 // as errors print it
  std::string name;                 // function or variable name
  std::vector<std::string> fields;  // the field chain after the base
  bool boolean = false;
  Number number;
  std::string str;                  // a string literal's value
  std::shared_ptr<Pipe> pipe;       // kPipe; the base of a kChain over a pipeline
  std::shared_ptr<Operand> base;    // the base of a kChain over anything else
  const void* function = nullptr;   // kIdentifier: what the resolver found for the name
};

struct Command {
  std::vector<Operand> args;
  int line = 1, col = 0;
  std::string text;
};

struct Pipe {
  int line = 1, col = 0;
  bool assign = false;            // "=" rather than ":="
  std::vector<std::string> decl;  // declared or assigned variables
  std::vector<Command> cmds;
  std::string text;
};

struct Node;
using NodeList = std::vector<Node>;

struct Node {
  enum Kind : std::uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = kText;
  int line = 1, col = 0;
  std::string text;  // text, or the called template's name
  std::string source;  // a template call as errors print it
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<NodeList> list;
  std::shared_ptr<NodeList> else_list;
};

struct ParsedTemplate {
  std::string name;
  std::shared_ptr<const NodeList> root;
};

// What the parser learns about the text besides its tree.
struct ParseFacts {
  // Functions named anywhere in the text.
  std::vector<std::string> functions;
};

// Tells whether a function name exists, and sets what it stands for (kept in the operand, so
// that execution need not look the name up again).
using Resolver = std::function<bool(std::string_view name, const void*& function)>;

// Parses `text` of the template `name`. The body goes to `body`; each define or block adds a
// named template to `defines`. Errors read "template: NAME:LINE: CAUSE".
errors::Status ParseText(std::string_view name, std::string_view text, const Resolver& resolve,
                         NodeList& body, std::vector<ParsedTemplate>& defines,
                         ParseFacts* facts = nullptr);

}  // namespace vuvedu::tmpl
