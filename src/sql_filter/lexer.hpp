#pragma once
// The lexer of filter expressions (the SQL subset of query conditions).
//
//   auto tokens = lexer::tokenize("speed > %0 AND name LIKE 'a%'");
//   if (!tokens) show(tokens.error());   // e.g. "unterminiertes String-Literal"
//
// The whole text is tokenized before parsing starts, so a lexical fault is
// reported even where a syntax fault stands earlier. Positions in messages
// are byte offsets from 0. Outside string literals only ASCII characters form
// tokens. No state survives a call; any thread may tokenize.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql_filter/token.hpp"

namespace kaldrin::sql_filter::lexer {

// The tokens of `text` in input order (empty for an empty or blank text), or
// the text of the first fault.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text);

}  // namespace kaldrin::sql_filter::lexer
