/*
 * Decodes a patch into a list of operations and carries them out one after another on a copy of
 * the document. Decode checks the form of the whole patch before the first operation runs, and
 * Validate is that step alone. Run dispatches each operation to Add, Remove or a plain lookup, all
 * of which find their place in the document through Walk. The helpers return only the reason for a
 * failure; Apply puts the operation's number and paths before it and picks the error code. Decoded
 * operations point into the patch, so it must outlive them.
 */
#include "platform/jsonpatch/jsonpatch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vuvedu::jsonpatch {

namespace {

using nlohmann::json;

// A JSON pointer as written, with its tokens unescaped ("~1" is "/", "~0" is "~").
struct Pointer {
  std::string text;
  std::vector<std::string> tokens;
  // Needed because unescaping shortens tokens. For "/a~1b/c" the tokens are "a/b" and "c" and the
  // ends 5 and 7, so Prefix(1) gives "/a~1b" as the patch wrote it.
  std::vector<size_t> ends;  // where each token ends in `text`

  size_t size() const { return tokens.size(); }
  // The pointer to the value its first `n` tokens reach, as written.
  std::string Prefix(size_t n) const {
    // `n` may be at most size(). Zero is the document itself and has no entry in `ends`.
    return n == 0 ? std::string() : text.substr(0, ends[n - 1]);
  }
};

enum class Op { kAdd, kRemove, kReplace, kMove, kCopy, kTest };

struct Operation {
  Op op;
  std::string name;  // as written
  Pointer path;
  Pointer from;                 // move and copy
  // Borrowed from the patch given to Decode, not owned. It stays null for the other operations, so
  // Run reads it only for these three.
  const json* value = nullptr;  // add, replace and test
};

// The text as a JSON string, quoted and escaped. The replace handler matters for invalid UTF-8, on
// which dump would otherwise throw.
std::string Quote(std::string_view text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An empty text gives no tokens and means the whole document, while "/" gives one empty token and
// means the member whose key is "". Likewise "/a/" has the tokens "a" and "".
errors::Result<Pointer> ParsePointer(const std::string& text) {
  Pointer p{.text = text};
  if (text.empty()) return p;
  if (text[0] != '/') return errors::Fail("it must be empty or start with \"/\"");
  for (size_t start = 1;;) {
    const size_t slash = text.find('/', start);
    const size_t end = slash == std::string::npos ? text.size() : slash;
    std::string token;
    for (size_t i = start; i < end; ++i) {
      // Unescaping takes one pass from the left, so "~01" becomes "~1" and is not read again as
      // "/". The check against `end` keeps a "~" that closes a token from pairing with what
      // follows it.
      if (text[i] != '~') {
        token += text[i];
      } else if (i + 1 < end && (text[i + 1] == '0' || text[i + 1] == '1')) {
        token += text[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        return errors::Fail("\"~\" must be followed by 0 or 1");
      }
    }
    p.tokens.push_back(std::move(token));
    p.ends.push_back(end);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return p;
}

// The element a token names in an array: decimal digits without a leading zero.
std::optional<size_t> Index(const std::string& token) {
  // Eighteen digits always fit a 64-bit size_t, so the sum below cannot overflow, and also fit the
  // signed offset that Add uses. "0" is accepted but "01" is not, and "-" is refused by the digit
  // check.
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) {
    return std::nullopt;
  }
  size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

// That the first `n` tokens of `p` reach nothing: "it" when that is the whole pointer, unless
// the message names another pointer too (`named`).
std::string Missing(const Pointer& p, size_t n, bool named) {
  // For a remove of "/a/b", a missing "b" reads "it does not exist", since the message already
  // ends in that path; a missing "a" is quoted as "/a". Move and copy name two paths, where "it"
  // would be unclear.
  return (n == p.size() && !named ? std::string("it") : Quote(p.Prefix(n))) + " does not exist";
}
std::string ArrayAt(const Pointer& p, size_t n) {
  return n == 0 ? "the document" : "the array at " + Quote(p.Prefix(n));
}
std::string NotAnIndex(const Pointer& p, size_t n) {
  // Token `n` is the one applied to the value that the first `n` tokens reach, so `n` must be
  // below p.size().
  return fmt::format("{} is not an index of {}", Quote(p.tokens[n]), ArrayAt(p, n));
}
std::string PastTheEnd(const Pointer& p, size_t n, size_t size) {
  return fmt::format("{} has {} item{}", ArrayAt(p, n), size, size == 1 ? "" : "s");
}
std::string NotAContainer(const Pointer& p, size_t n, const json& value) {
  const std::string_view type = value.type_name();
  return fmt::format("{} is {} {}, not an object or an array",
                     n == 0 ? std::string("the document") : Quote(p.Prefix(n)),
                     type == "array" || type == "object" ? "an" : "a", type);
}

// The value that the first `n` tokens of `p` reach in `doc`, or why there is none (`named`: as
// for Missing).
errors::Result<json*> Walk(json& doc, const Pointer& p, size_t n, bool named = false) {
  // The result points into `doc` and holds only until the container around it changes. Nothing is
  // created on the way: find is used for members because operator[] would insert a missing key.
  json* at = &doc;
  for (size_t i = 0; i < n; ++i) {
    const std::string& token = p.tokens[i];
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return errors::Fail(errors::Error(Missing(p, i + 1, named)));
      at = &*it;
    } else if (at->is_array()) {
      auto index = Index(token);
      // This also refuses "-", which names the place after the last item, where there is no value
      // to reach. Add accepts it as a last token because it handles that token itself.
      if (!index) return errors::Fail(errors::Error(NotAnIndex(p, i)));
      if (*index >= at->size()) return errors::Fail(errors::Error(PastTheEnd(p, i, at->size())));
      at = &(*at)[*index];
    } else {
      return errors::Fail(errors::Error(NotAContainer(p, i, *at)));
    }
  }
  return at;
}

// `value` is taken by value on purpose: a copy operation passes a value that lives inside `doc`,
// and it must be complete before `doc` changes.
errors::Status Add(json& doc, const Pointer& p, json value) {
  if (p.size() == 0) {
    doc = std::move(value);
    return {};
  }
  const size_t last = p.size() - 1;
  // Only the last token may name something new. The container that receives the value must exist
  // already, so adding "/a/b" fails when "a" is missing.
  auto parent = Walk(doc, p, last);
  if (!parent) return std::unexpected(parent.error());
  json& at = **parent;
  const std::string& token = p.tokens[last];
  if (at.is_object()) {
    // Creates the member or overwrites the one already there.
    at[token] = std::move(value);
    return {};
  }
  if (!at.is_array()) return errors::Fail(errors::Error(NotAContainer(p, last, at)));
  if (token == "-") {
    at.push_back(std::move(value));
    return {};
  }
  auto index = Index(token);
  if (!index) return errors::Fail(errors::Error(NotAnIndex(p, last)));
  // An index equal to the size is allowed and appends: with two items, "/2" is accepted and "/3"
  // is not. Walk and Remove need an existing item and refuse "/2" as well.
  if (*index > at.size()) return errors::Fail(errors::Error(PastTheEnd(p, last, at.size())));
  at.insert(at.begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
  return {};
}

// Removes the value at `p` and returns it.
errors::Result<json> Remove(json& doc, const Pointer& p) {
  if (p.size() == 0) return errors::Fail("the whole document cannot be removed");
  const size_t last = p.size() - 1;
  auto parent = Walk(doc, p, last);
  if (!parent) return std::unexpected(parent.error());
  json& at = **parent;
  const std::string& token = p.tokens[last];
  json removed;
  if (at.is_object()) {
    auto it = at.find(token);
    if (it == at.end()) return errors::Fail(errors::Error(Missing(p, p.size(), false)));
    // The value is moved out before the erase, which destroys the element.
    removed = std::move(*it);
    at.erase(it);
  } else if (at.is_array()) {
    auto index = Index(token);
    if (!index) return errors::Fail(errors::Error(NotAnIndex(p, last)));
    if (*index >= at.size()) return errors::Fail(errors::Error(PastTheEnd(p, last, at.size())));
    removed = std::move(at[*index]);
    at.erase(*index);
  } else {
    return errors::Fail(errors::Error(NotAContainer(p, last, at)));
  }
  return removed;
}

// Whether `inner` points below `outer` (not at it).
bool Below(const Pointer& inner, const Pointer& outer) {
  // Tokens are compared unescaped and whole, so "/ab" is not below "/a".
  if (inner.size() <= outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (inner.tokens[i] != outer.tokens[i]) return false;
  }
  return true;
}

// Relies on Decode having set `value` for add, replace and test. It may leave `doc` partly changed
// when it fails, for instance when a move has removed its source and then cannot add it; Apply
// discards the copy in that case.
errors::Status Run(json& doc, const Operation& op) {
  switch (op.op) {
    case Op::kAdd:
      return Add(doc, op.path, *op.value);
    case Op::kRemove: {
      auto removed = Remove(doc, op.path);
      if (!removed) return std::unexpected(removed.error());
      return {};
    }
    case Op::kReplace:
    case Op::kTest: {
      // Replace needs an existing value, unlike add, which may create a member.
      auto target = Walk(doc, op.path, op.path.size());
      if (!target) return std::unexpected(target.error());
      if (op.op == Op::kReplace) {
        **target = *op.value;
      } else if (**target != *op.value) {
        return errors::Fail("the value there is not the one given");
      }
      return {};
    }
    case Op::kMove: {
      // Removing the source would take the destination's parent with it, so this is refused before
      // anything changes.
      if (Below(op.path, op.from)) return errors::Fail("a value cannot move into itself");
      // Looked up first so that a missing source is reported by its own path. It also means that
      // moving a value onto itself succeeds only if the value exists.
      auto source = Walk(doc, op.from, op.from.size(), /*named=*/true);
      if (!source) return std::unexpected(source.error());
      if (op.path.tokens == op.from.tokens) return {};
      // The destination is resolved after the removal. In ["a","b","c"], moving "/0" to "/2" first
      // leaves ["b","c"] and then inserts at 2, giving ["b","c","a"].
      auto value = Remove(doc, op.from);
      if (!value) return std::unexpected(value.error());
      return Add(doc, op.path, std::move(*value));
    }
    case Op::kCopy: {
      auto source = Walk(doc, op.from, op.from.size(), /*named=*/true);
      if (!source) return std::unexpected(source.error());
      return Add(doc, op.path, **source);
    }
  }
  return {};
}

// What the operation at `n` (from 1) could not do, before the reason.
std::string Failed(size_t n, const Operation& op) {
  if (op.op == Op::kTest)
    return fmt::format("operation {}: test of {} failed", n, Quote(op.path.text));
  if (op.op == Op::kMove || op.op == Op::kCopy) {
    return fmt::format("operation {}: cannot {} {} to {}", n, op.name, Quote(op.from.text),
                       Quote(op.path.text));
  }
  return fmt::format("operation {}: cannot {} {}", n, op.name, Quote(op.path.text));
}

// Stops at the first malformed operation. Members it does not ask for are ignored, and whether the
// paths exist in a document is not looked at here.
errors::Result<std::vector<Operation>> Decode(const json& patch) {
  if (!patch.is_array()) {
    return errors::Fail("expected a list of operations, got {}", patch.type_name());
  }
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"add", Op::kAdd},   {"remove", Op::kRemove}, {"replace", Op::kReplace},
      {"move", Op::kMove}, {"copy", Op::kCopy},     {"test", Op::kTest}};
  std::vector<Operation> out;
  out.reserve(patch.size());
  size_t n = 0;
  for (const json& item : patch) {
    ++n;
    if (!item.is_object()) {
      return errors::Fail("operation {}: expected an object, got {}", n, item.type_name());
    }
    auto name = item.find("op");
    if (name == item.end()) return errors::Fail("operation {}: missing \"op\"", n);
    if (!name->is_string()) return errors::Fail("operation {}: \"op\" must be a string", n);
    Operation op{.name = name->get<std::string>()};
    bool known = false;
    for (const auto& [text, value] : kOps) {
      if (op.name == text) {
        op.op = value;
        known = true;
      }
    }
    if (!known) {
      return errors::Fail(
          "operation {}: unknown op {} (one of add, remove, replace, move, copy, test)", n,
          Quote(op.name));
    }
    // Reads one pointer member into the operation. The errors carry both the number and the op
    // name, which is known to be valid by now.
    auto pointer = [&](const char* key, Pointer& into) -> errors::Status {
      auto it = item.find(key);
      if (it == item.end())
        return errors::Fail("operation {} ({}): missing \"{}\"", n, op.name, key);
      if (!it->is_string()) {
        return errors::Fail("operation {} ({}): \"{}\" must be a string", n, op.name, key);
      }
      auto parsed = ParsePointer(it->get<std::string>());
      if (!parsed) {
        return errors::Fail("operation {} ({}): {} {} is not a JSON pointer: {}", n, op.name, key,
                            Quote(it->get<std::string>()), parsed.error().message());
      }
      into = std::move(*parsed);
      return {};
    };
    if (auto st = pointer("path", op.path); !st) return std::unexpected(st.error());
    if (op.op == Op::kMove || op.op == Op::kCopy) {
      if (auto st = pointer("from", op.from); !st) return std::unexpected(st.error());
    }
    if (op.op == Op::kAdd || op.op == Op::kReplace || op.op == Op::kTest) {
      auto value = item.find("value");
      if (value == item.end()) {
        return errors::Fail("operation {} ({}): missing \"value\"", n, op.name);
      }
      // Presence is what counts, so "value": null is accepted and the pointer then refers to that
      // null.
      op.value = &*value;
    }
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

errors::Status Validate(const json& patch) {
  auto ops = Decode(patch);
  if (!ops) return std::unexpected(ops.error());
  return {};
}

errors::Result<json> Apply(const json& doc, const json& patch) {
  auto ops = Decode(patch);
  if (!ops) return std::unexpected(ops.error());
  // All work is done on this copy, which is dropped on failure; that makes the patch all or
  // nothing.
  json out = doc;
  size_t n = 0;
  for (const Operation& op : *ops) {
    ++n;
    // Each operation sees the document as the ones before it left it, so later paths and positions
    // refer to that state.
    if (auto st = Run(out, op); !st) {
      // A test that fails says the document is not the version the patch was made for; any
      // other failure that it lacks (or has another shape at) what the patch counted on.
      const auto code =
          op.op == Op::kTest ? errors::Code::kAborted : errors::Code::kFailedPrecondition;
      // The code goes by the kind of operation, not by the reason: a test whose path does not
      // exist is also kAborted. Only the message of the inner error is kept.
      return errors::Fail(
          errors::Error(code, fmt::format("{}: {}", Failed(n, op), st.error().message())));
    }
  }
  return out;
}

}  // namespace vuvedu::jsonpatch
