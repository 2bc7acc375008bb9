// The parsed form of a template: a tree of nodes built once by ParseText and only read by the
// executor.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::tmpl {

struct Pipe;

struct Operand {
  enum Kind { kDot, kField, kVariable, kLiteral, kFunction, kPipe };
  Kind kind = kDot;
  std::string name;                 // variable ("$x") or function name
  std::vector<std::string> fields;  // field chain applied after the base
  nlohmann::json literal;
  std::shared_ptr<Pipe> pipe;
};

struct Command {
  std::vector<Operand> args;
  std::string source;  // the command's own text, for error messages
};

struct Pipe {
  std::vector<std::string> decl;  // declared or assigned variables
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
  std::string source;
};

struct Node;
using NodeList = std::vector<Node>;

struct Node {
  enum Kind { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = kText;
  int line = 1;
  int col = 0;
  std::string text;  // text, or the called template's name
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<NodeList> list;
  std::shared_ptr<NodeList> else_list;
};

struct ParsedTemplate {
  std::string name;
  std::shared_ptr<const NodeList> root;
};

// Parses `text` of the template `name`. `known` tells whether a function name exists. The
// body goes to `body`; each define or block adds a named template to `defines`.
errors::Status ParseText(std::string_view name, std::string_view text,
                         const std::function<bool(std::string_view)>& known, NodeList& body,
                         std::vector<ParsedTemplate>& defines);

}  // namespace vuvedu::tmpl
