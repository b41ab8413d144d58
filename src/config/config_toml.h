// The text form of the configuration file: TOML 1.0 in, and out in the file's fixed layout.
//
// Layout of a written file: the plain members of the root table first, one `key = value` line each,
// keys in byte order; then every nested table in a depth-first walk of the key-sorted tables, each
// after one empty line and under its `[dotted.path]` header. A table without plain members gets no
// header of its own (its sub-tables still do). Texts are basic strings with TOML escapes; an array
// is `[]` when empty, `["a"]` when it has one element, and otherwise one element per line, indented
// by four spaces and ended by a comma, with the closing bracket alone on the last line. Every line
// ends with a line feed; no comments are written.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "src/base/error.h"

namespace vimo {

// Writes the table in the layout above. Fails for values the layout has no form for (floats,
// date-times, arrays holding arrays or tables).
Result<std::string> render_config_table(const toml::table& table);

// One array value in the layout above; `key` names the member in errors.
Result<std::string> toml_serialize_array_value(const toml::array& array, std::string_view key);

// Parses a TOML 1.0 document. A syntax error gives "TOML parse error at line {}, column {}: {}" with
// the parser's description, a key given twice in one table "duplicate key: `{}`" with the key's name
// in that table (the last part of a dotted key, unquoted); no value of the source text is ever quoted.
Result<toml::table> load_config_table(std::string_view text);

}  // namespace vimo
