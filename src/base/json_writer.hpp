// The JSON writer's text escaping, shared by the scan-result text and the reply templates.
#pragma once

#include <string>
#include <string_view>

namespace qmt::json {

// Appends `text` escaped for a JSON string, without quotes: \" \\ \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lowercase hex); the slash, U+007F and non-ASCII
// characters are written as they are.
void append_escaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string: the escaped text between double quotes.
void append_string(std::string& out, std::string_view text);

}  // namespace qmt::json
