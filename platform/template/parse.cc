#include "platform/template/parse.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

struct Token {
  enum Kind {
    kLParen,
    kRParen,
    kPipe,
    kComma,
    kDeclare,
    kAssign,
    kString,
    kNumber,
    kChar,
    kField,
    kDot,
    kVariable,
    kIdent,
    kEnd
  };
  Kind kind = kEnd;
  std::string text;
  json value;
  bool spaced = false;  // white space before it
  int col = 0;
  int line = 1;
};

struct Item {
  bool is_text = true;
  std::string text;
  std::vector<Token> tokens;  // ends with kEnd
  int line = 1;
  int col = 0;
  std::string source;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Lexer {
  std::string_view in;
  std::size_t pos = 0;
  int line = 1;
  std::size_t line_start = 0;
  std::vector<Item> items;

  errors::Status Fail(std::string_view name, int at_line, std::string msg) {
    return errors::Fail("template: {}:{}: {}", name, at_line, msg);
  }

  void Advance(std::size_t to) {
    for (; pos < to; ++pos)
      if (in[pos] == '\n') {
        ++line;
        line_start = pos + 1;
      }
  }

  errors::Status Run(std::string_view name) {
    bool trim_next = false;
    while (pos < in.size()) {
      std::size_t open = in.find("{{", pos);
      std::string_view text = in.substr(pos, open == std::string_view::npos ? in.npos : open - pos);
      std::size_t text_start = pos;
      std::size_t text_line = line;
      Advance(open == std::string_view::npos ? in.size() : open);
      std::string t(text);
      if (trim_next) {
        std::size_t k = 0;
        while (k < t.size() && IsSpace(t[k])) ++k;
        t.erase(0, k);
        trim_next = false;
      }
      (void)text_start;
      if (open == std::string_view::npos) {
        if (!t.empty()) items.push_back({true, t, {}, static_cast<int>(text_line), 0, {}});
        break;
      }
      std::size_t p = open + 2;
      bool trim_left = p + 1 < in.size() && in[p] == '-' && IsSpace(in[p + 1]);
      if (trim_left) {
        while (!t.empty() && IsSpace(t.back())) t.pop_back();
        p += 2;
      }
      if (!t.empty()) items.push_back({true, t, {}, static_cast<int>(text_line), 0, {}});
      int action_line = line;
      // Comments.
      std::size_t q = p;
      while (q < in.size() && IsSpace(in[q]) && trim_left) ++q;
      if (in.substr(q, 2) == "/*") {
        std::size_t close = in.find("*/", q + 2);
        if (close == std::string_view::npos) return Fail(name, action_line, "unclosed comment");
        std::size_t r = close + 2;
        bool trim_right = false;
        if (r + 3 <= in.size() && IsSpace(in[r]) && in.substr(r + 1, 3) == "-}}") {
          trim_right = true;
          r += 1;
          ++r;
        }
        if (in.substr(r, 2) != "}}")
          return Fail(name, action_line, "comment ends before closing delimiter");
        Advance(r + 2);
        trim_next = trim_right;
        continue;
      }
      Item item;
      item.is_text = false;
      item.line = action_line;
      Advance(p);
      bool spaced = true;
      for (;;) {
        if (pos >= in.size()) return Fail(name, action_line, "unclosed action");
        char c = in[pos];
        if (IsSpace(c)) {
          // " -}}" closes and trims.
          std::size_t r = pos;
          while (r < in.size() && IsSpace(in[r])) ++r;
          if (in.substr(r, 3) == "-}}") {
            item.source = std::string(in.substr(p, pos - p));
            Advance(r + 3);
            trim_next = true;
            break;
          }
          Advance(r);
          spaced = true;
          continue;
        }
        if (in.substr(pos, 2) == "}}") {
          item.source = std::string(in.substr(p, pos - p));
          Advance(pos + 2);
          break;
        }
        Token tok;
        tok.spaced = spaced;
        tok.line = line;
        tok.col = static_cast<int>(pos - line_start);
        spaced = false;
        std::size_t start = pos;
        if (c == '(') {
          tok.kind = Token::kLParen;
          Advance(pos + 1);
        } else if (c == ')') {
          tok.kind = Token::kRParen;
          Advance(pos + 1);
        } else if (c == '|') {
          tok.kind = Token::kPipe;
          Advance(pos + 1);
        } else if (c == ',') {
          tok.kind = Token::kComma;
          Advance(pos + 1);
        } else if (c == ':' && pos + 1 < in.size() && in[pos + 1] == '=') {
          tok.kind = Token::kDeclare;
          Advance(pos + 2);
        } else if (c == '=') {
          tok.kind = Token::kAssign;
          Advance(pos + 1);
        } else if (c == '"') {
          std::string s;
          std::size_t r = pos + 1;
          for (;; ++r) {
            if (r >= in.size() || in[r] == '\n')
              return Fail(name, action_line, "unterminated quoted string");
            char d = in[r];
            if (d == '"') break;
            if (d != '\\') {
              s += d;
              continue;
            }
            if (++r >= in.size()) return Fail(name, action_line, "unterminated quoted string");
            switch (in[r]) {
              case 'n':
                s += '\n';
                break;
              case 't':
                s += '\t';
                break;
              case 'r':
                s += '\r';
                break;
              case '\\':
                s += '\\';
                break;
              case '"':
                s += '"';
                break;
              case '\'':
                s += '\'';
                break;
              case 'a':
                s += '\a';
                break;
              case 'b':
                s += '\b';
                break;
              case 'f':
                s += '\f';
                break;
              case 'v':
                s += '\v';
                break;
              case '0':
                s += '\0';
                break;
              case 'x':
              case 'u':
              case 'U': {
                std::size_t n = in[r] == 'x' ? 2 : in[r] == 'u' ? 4 : 8;
                if (r + n >= in.size()) return Fail(name, action_line, "invalid syntax");
                std::uint32_t cp = 0;
                auto [e, ec] = std::from_chars(in.data() + r + 1, in.data() + r + 1 + n, cp, 16);
                if (ec != std::errc() || e != in.data() + r + 1 + n)
                  return Fail(name, action_line, "invalid syntax");
                if (in[r] == 'x')
                  s += static_cast<char>(cp);
                else if (cp < 0x80)
                  s += static_cast<char>(cp);
                else if (cp < 0x800) {
                  s += static_cast<char>(0xC0 | (cp >> 6));
                  s += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                  s += static_cast<char>(0xE0 | (cp >> 12));
                  s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                  s += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                  s += static_cast<char>(0xF0 | (cp >> 18));
                  s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                  s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                  s += static_cast<char>(0x80 | (cp & 0x3F));
                }
                r += n;
                break;
              }
              default:
                return Fail(name, action_line, "invalid syntax");
            }
          }
          tok.kind = Token::kString;
          tok.value = std::move(s);
          Advance(r + 1);
        } else if (c == '`') {
          std::size_t close = in.find('`', pos + 1);
          if (close == std::string_view::npos)
            return Fail(name, action_line, "unterminated raw quoted string");
          tok.kind = Token::kString;
          tok.value = std::string(in.substr(pos + 1, close - pos - 1));
          Advance(close + 1);
        } else if (c == '\'') {
          std::size_t close = in.find('\'', pos + 1);
          if (close == std::string_view::npos || close == pos + 1)
            return Fail(name, action_line, "unterminated character constant");
          std::string_view body = in.substr(pos + 1, close - pos - 1);
          tok.kind = Token::kNumber;
          tok.value = body == "\\n"      ? 10
                      : body.size() == 1 ? static_cast<unsigned char>(body[0])
                                         : 0;
          Advance(close + 1);
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '+' || c == '.') && pos + 1 < in.size() &&
                    std::isdigit(static_cast<unsigned char>(in[pos + 1])))) {
          std::size_t r = pos + 1;
          while (r < in.size()) {
            char d = in[r];
            if (IsAlnum(d) || d == '.') {
              ++r;
              continue;
            }
            if ((d == '+' || d == '-') &&
                (in[r - 1] == 'e' || in[r - 1] == 'E' || in[r - 1] == 'p' || in[r - 1] == 'P')) {
              ++r;
              continue;
            }
            break;
          }
          std::string num(in.substr(pos, r - pos));
          std::string clean;
          for (char d : num)
            if (d != '_') clean += d;
          std::int64_t iv = 0;
          const char* b = clean.c_str();
          const char* e = b + clean.size();
          bool neg = *b == '-';
          if (*b == '+' || *b == '-') ++b;
          int base = 10;
          if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
            base = 16;
            b += 2;
          } else if (e - b > 2 && b[0] == '0' && (b[1] == 'o' || b[1] == 'O')) {
            base = 8;
            b += 2;
          } else if (e - b > 2 && b[0] == '0' && (b[1] == 'b' || b[1] == 'B')) {
            base = 2;
            b += 2;
          }
          auto [pe, ec] = std::from_chars(b, e, iv, base);
          if (ec == std::errc() && pe == e) {
            tok.value = neg ? -iv : iv;
          } else {
            char* end = nullptr;
            double d = std::strtod(clean.c_str(), &end);
            if (end != clean.c_str() + clean.size())
              return Fail(name, action_line, fmt::format("bad number syntax: {:?}", num));
            tok.value = d;
          }
          tok.kind = Token::kNumber;
          tok.text = num;
          Advance(r);
        } else if (c == '.') {
          std::size_t r = pos + 1;
          while (r < in.size() && IsAlnum(in[r])) ++r;
          tok.kind = r == pos + 1 ? Token::kDot : Token::kField;
          tok.text = std::string(in.substr(pos + 1, r - pos - 1));
          Advance(r);
        } else if (c == '$') {
          std::size_t r = pos + 1;
          while (r < in.size() && IsAlnum(in[r])) ++r;
          tok.kind = Token::kVariable;
          tok.text = std::string(in.substr(pos, r - pos));
          Advance(r);
        } else if (IsAlnum(c)) {
          std::size_t r = pos;
          while (r < in.size() && IsAlnum(in[r])) ++r;
          tok.kind = Token::kIdent;
          tok.text = std::string(in.substr(pos, r - pos));
          Advance(r);
        } else {
          return Fail(name, action_line,
                      fmt::format("unexpected {:?} in command", std::string(1, c)));
        }
        (void)start;
        item.tokens.push_back(std::move(tok));
      }
      Token end;
      end.kind = Token::kEnd;
      item.tokens.push_back(end);
      if (!item.tokens.empty()) item.col = item.tokens[0].col;
      items.push_back(std::move(item));
    }
    return {};
  }
};

struct Parser {
  std::string_view name;
  const std::function<bool(std::string_view)>& known;
  std::vector<Item>& items;
  std::vector<ParsedTemplate>& defines;
  std::size_t at = 0;  // current item
  // Within the current action:
  const std::vector<Token>* toks = nullptr;
  std::size_t ti = 0;
  int line = 1;
  int range_depth = 0;
  int nesting = 0;  // parsing and execution recurse along the tree: its depth is bounded

  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) { ++p.nesting; }
    ~Nest() { --p.nesting; }
    bool TooDeep() const { return p.nesting > 100; }
  };

  errors::Error Err(std::string msg) const {
    return errors::Error(fmt::format("template: {}:{}: {}", name, line, msg));
  }
  const Token& Peek() const { return (*toks)[ti]; }
  const Token& Next() { return (*toks)[ti < toks->size() - 1 ? ti++ : ti]; }

  std::string TokenText(const Token& t) {
    switch (t.kind) {
      case Token::kLParen:
        return "(";
      case Token::kRParen:
        return ")";
      case Token::kPipe:
        return "|";
      case Token::kComma:
        return ",";
      case Token::kDeclare:
        return ":=";
      case Token::kAssign:
        return "=";
      case Token::kString:
        return fmt::format("{:?}", t.value.get<std::string>());
      case Token::kNumber:
        return t.text;
      case Token::kField:
        return "." + t.text;
      case Token::kDot:
        return ".";
      case Token::kVariable:
      case Token::kIdent:
        return t.text;
      default:
        return "}}";
    }
  }

  errors::Result<Operand> Term() {
    const Token& t = Next();
    Operand op;
    switch (t.kind) {
      case Token::kDot:
        op.kind = Operand::kDot;
        break;
      case Token::kField:
        op.kind = Operand::kField;
        op.fields.push_back(t.text);
        break;
      case Token::kVariable:
        op.kind = Operand::kVariable;
        op.name = t.text;
        break;
      case Token::kString:
      case Token::kNumber:
        op.kind = Operand::kLiteral;
        op.literal = t.value;
        break;
      case Token::kIdent:
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::kLiteral;
          op.literal = t.text == "true";
        } else if (t.text == "nil") {
          op.kind = Operand::kLiteral;
          op.literal = nullptr;
        } else {
          if (!known(t.text))
            return errors::Fail(Err(fmt::format("function {:?} not defined", t.text)));
          op.kind = Operand::kFunction;
          op.name = t.text;
        }
        break;
      case Token::kLParen: {
        auto pipe = ParsePipe(false, Token::kRParen);
        if (!pipe) return errors::Fail(pipe.error());
        if (Next().kind != Token::kRParen) return errors::Fail(Err("unclosed left paren"));
        op.kind = Operand::kPipe;
        op.pipe = std::make_shared<Pipe>(std::move(*pipe));
        break;
      }
      default:
        return errors::Fail(Err(fmt::format("unexpected {:?} in operand", TokenText(t))));
    }
    while (Peek().kind == Token::kField && !Peek().spaced) {
      if (op.kind == Operand::kLiteral || op.kind == Operand::kFunction) {
        return errors::Fail(Err(fmt::format("unexpected . after term {:?}", TokenText(t))));
      }
      op.fields.push_back(Next().text);
    }
    return op;
  }

  errors::Result<Pipe> ParsePipe(bool allow_decl, Token::Kind end) {
    Nest nest(*this);
    if (nest.TooDeep()) return errors::Fail(Err("template nests too deeply"));
    Pipe pipe;
    std::size_t start = ti;
    if (allow_decl && Peek().kind == Token::kVariable) {
      std::size_t save = ti;
      std::vector<std::string> vars{Next().text};
      if (Peek().kind == Token::kComma) {
        Next();
        if (Peek().kind == Token::kVariable) vars.push_back(Next().text);
      }
      if (Peek().kind == Token::kDeclare || Peek().kind == Token::kAssign) {
        pipe.assign = Next().kind == Token::kAssign;
        pipe.decl = std::move(vars);
      } else {
        ti = save;
      }
    }
    for (;;) {
      Command cmd;
      std::size_t cmd_start = ti;
      while (Peek().kind != Token::kPipe && Peek().kind != end && Peek().kind != Token::kEnd) {
        if (Peek().kind == Token::kRParen) return errors::Fail(Err("unexpected right paren"));
        auto op = Term();
        if (!op) return errors::Fail(op.error());
        cmd.args.push_back(std::move(*op));
      }
      for (std::size_t k = cmd_start; k < ti; ++k) {
        if (k > cmd_start && (*toks)[k].spaced) cmd.source += ' ';
        cmd.source += TokenText((*toks)[k]);
      }
      if (cmd.args.empty()) {
        if (pipe.cmds.empty() && pipe.decl.empty())
          return errors::Fail(Err("missing value for command"));
        return errors::Fail(Err("missing value for command"));
      }
      pipe.cmds.push_back(std::move(cmd));
      if (Peek().kind != Token::kPipe) break;
      Next();
    }
    for (std::size_t k = start; k < ti; ++k) {
      if (k > start && (*toks)[k].spaced) pipe.source += ' ';
      pipe.source += TokenText((*toks)[k]);
    }
    return pipe;
  }

  // Parses the rest of the current action as a pipeline that must fill it.
  errors::Result<std::shared_ptr<Pipe>> ActionPipe(std::string_view context,
                                                   bool allow_decl = true) {
    if (Peek().kind == Token::kEnd)
      return errors::Fail(Err(fmt::format("missing value for {}", context)));
    auto pipe = ParsePipe(allow_decl, Token::kEnd);
    if (!pipe) return errors::Fail(pipe.error());
    if (Peek().kind != Token::kEnd)
      return errors::Fail(Err(fmt::format("unexpected {:?} in {}", TokenText(Peek()), context)));
    return std::make_shared<Pipe>(std::move(*pipe));
  }

  void Enter(const Item& item) {
    toks = &item.tokens;
    ti = 0;
    line = item.line;
  }

  // Parses nodes until an action whose keyword is in `stops`; returns that keyword ("" at the
  // end of input) and leaves the stop action's tokens current.
  errors::Result<std::string> List(NodeList& out, std::initializer_list<std::string_view> stops,
                                   bool top) {
    while (at < items.size()) {
      const Item& item = items[at++];
      if (item.is_text) {
        Node n;
        n.kind = Node::kText;
        n.text = item.text;
        n.line = item.line;
        out.push_back(std::move(n));
        continue;
      }
      Enter(item);
      const Token& first = Peek();
      std::string kw = first.kind == Token::kIdent ? first.text : "";
      for (auto s : stops)
        if (kw == s) {
          Next();
          return kw;
        }
      if (kw == "end" || kw == "else")
        return errors::Fail(Err(fmt::format("unexpected {{{{{}}}}}", kw)));
      Node n;
      n.line = item.line;
      n.col = item.col;
      if (kw == "if" || kw == "with" || kw == "range") {
        Next();
        auto st = Control(kw, n);
        if (!st) return errors::Fail(st.error());
      } else if (kw == "template") {
        Next();
        auto st = TemplateCall(n);
        if (!st) return errors::Fail(st.error());
      } else if (kw == "define" || kw == "block") {
        if (kw == "define" && !top) return errors::Fail(Err("unexpected <define> in command"));
        Next();
        auto st = Define(kw == "block", n);
        if (!st) return errors::Fail(st.error());
        if (kw == "define") continue;
      } else if (kw == "break" || kw == "continue") {
        Next();
        if (range_depth == 0)
          return errors::Fail(Err(fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw)));
        if (Peek().kind != Token::kEnd)
          return errors::Fail(Err(fmt::format("unexpected {:?} in {}", TokenText(Peek()), kw)));
        n.kind = kw == "break" ? Node::kBreak : Node::kContinue;
      } else {
        n.kind = Node::kAction;
        auto pipe = ActionPipe("command");
        if (!pipe) return errors::Fail(pipe.error());
        n.pipe = *pipe;
      }
      out.push_back(std::move(n));
    }
    if (stops.size() > 0) return errors::Fail(Err("unexpected EOF"));
    return std::string();
  }

  errors::Status Control(const std::string& kw, Node& n) {
    Nest nest(*this);
    if (nest.TooDeep()) return errors::Fail(Err("template nests too deeply"));
    n.kind = kw == "if" ? Node::kIf : kw == "with" ? Node::kWith : Node::kRange;
    auto pipe = ActionPipe(kw);
    if (!pipe) return errors::Fail(pipe.error());
    n.pipe = *pipe;
    if (n.kind == Node::kRange) ++range_depth;
    n.list = std::make_shared<NodeList>();
    auto stop = List(*n.list, {"end", "else"}, false);
    if (n.kind == Node::kRange) --range_depth;
    if (!stop) return errors::Fail(stop.error());
    if (*stop == "end") {
      if (Peek().kind != Token::kEnd) return errors::Fail(Err("unexpected tokens after end"));
      return {};
    }
    n.else_list = std::make_shared<NodeList>();
    if (n.kind != Node::kRange && Peek().kind == Token::kIdent && Peek().text == kw) {
      // "else if" / "else with": a nested control that shares this one's end.
      Next();
      Node nested;
      nested.line = line;
      auto st = Control(kw, nested);
      if (!st) return errors::Fail(st.error());
      n.else_list->push_back(std::move(nested));
      return {};
    }
    if (Peek().kind != Token::kEnd)
      return errors::Fail(Err(fmt::format("unexpected {:?} in else", TokenText(Peek()))));
    auto stop2 = List(*n.else_list, {"end"}, false);
    if (!stop2) return errors::Fail(stop2.error());
    return {};
  }

  errors::Status TemplateCall(Node& n) {
    const Token& t = Next();
    if (t.kind != Token::kString)
      return errors::Fail(Err(fmt::format("unexpected {:?} in template clause", TokenText(t))));
    n.kind = Node::kTemplate;
    n.text = t.value.get<std::string>();
    if (Peek().kind != Token::kEnd) {
      auto pipe = ActionPipe("template clause", false);
      if (!pipe) return errors::Fail(pipe.error());
      n.pipe = *pipe;
    }
    return {};
  }

  errors::Status Define(bool block, Node& n) {
    const Token& t = Next();
    std::string what = block ? "block clause" : "define clause";
    if (t.kind != Token::kString)
      return errors::Fail(Err(fmt::format("unexpected {:?} in {}", TokenText(t), what)));
    std::string def_name = t.value.get<std::string>();
    if (block) {
      n.kind = Node::kTemplate;
      n.text = def_name;
      if (Peek().kind != Token::kEnd) {
        auto pipe = ActionPipe(what, false);
        if (!pipe) return errors::Fail(pipe.error());
        n.pipe = *pipe;
      }
    } else if (Peek().kind != Token::kEnd) {
      return errors::Fail(Err(fmt::format("unexpected {:?} in {}", TokenText(Peek()), what)));
    }
    auto body = std::make_shared<NodeList>();
    int saved = range_depth;
    range_depth = 0;
    auto stop = List(*body, {"end"}, false);
    range_depth = saved;
    if (!stop) return errors::Fail(stop.error());
    defines.push_back({def_name, std::move(body)});
    return {};
  }
};

}  // namespace

errors::Status ParseText(std::string_view name, std::string_view text,
                         const std::function<bool(std::string_view)>& known, NodeList& body,
                         std::vector<ParsedTemplate>& defines) {
  Lexer lex{text};
  if (auto st = lex.Run(name); !st) return st;
  Parser p{name, known, lex.items, defines};
  auto stop = p.List(body, {}, true);
  if (!stop) return errors::Fail(stop.error());
  return {};
}

}  // namespace vuvedu::tmpl
