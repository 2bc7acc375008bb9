// nlohmann::json with its heavy templates compiled once: the class itself, its dump writer, its
// const iterator and the parsers for text held in a std::string or given as characters
// (std::string_view, const char*) are instantiated in cmake/json.cc only, so that the hundreds of
// units that use JSON compile calls to them instead of compiling them again; the same for
// nlohmann::ordered_json, which the printers use (its users' code shrank by a tenth to a fifth).
// The non-const iterator cannot be instantiated whole (its conversion from the const one does
// not compile), so each unit still compiles the parts of it that it uses. Every unit sees this
// through the shared precompiled header (-DVUVEDU_PCH=ON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#define VUVEDU_JSON_INSTANCES(X)                                                              \
  X class nlohmann::basic_json<>;                                                             \
  X class nlohmann::detail::iter_impl<const nlohmann::json>;                                  \
  X class nlohmann::detail::serializer<nlohmann::json>;                                       \
  X class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                              \
  X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                     \
  X class nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;              \
  X class nlohmann::detail::iterator_input_adapter<const char*>;                              \
  X class nlohmann::detail::lexer<                                                            \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  X class nlohmann::detail::lexer<nlohmann::json,                                             \
                                  nlohmann::detail::iterator_input_adapter<const char*>>;     \
  X class nlohmann::detail::parser<                                                           \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  X class nlohmann::detail::parser<nlohmann::json,                                            \
                                   nlohmann::detail::iterator_input_adapter<const char*>>;    \
  X class nlohmann::basic_json<nlohmann::ordered_map>;                                        \
  X class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                          \
  X class nlohmann::detail::serializer<nlohmann::ordered_json>;                               \
  X class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                      \
  X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;             \
  X class nlohmann::detail::lexer<                                                            \
      nlohmann::ordered_json,                                                                 \
      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                 \
  X class nlohmann::detail::lexer<nlohmann::ordered_json,                                     \
                                  nlohmann::detail::iterator_input_adapter<const char*>>;     \
  X class nlohmann::detail::parser<                                                           \
      nlohmann::ordered_json,                                                                 \
      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                 \
  X class nlohmann::detail::parser<nlohmann::ordered_json,                                    \
                                   nlohmann::detail::iterator_input_adapter<const char*>>;

VUVEDU_JSON_INSTANCES(extern template)
