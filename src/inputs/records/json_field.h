// Pulling one string field out of JSON text without building a tree.
//
// Two readers built on the JSON lexer (common/json_lexer.h, whose white
// space, string and value skipping they share with the tokenizer.json
// scanner): a tolerant scanner for one line of JSON Lines
// (`extract_json_field`) and a strict reader for the objects of a whole
// document (`read_json_object_field`). Every step checks the end of the text
// before reading, so truncated input fails instead of reading past it.
// Nothing here allocates beyond the output string (and a key buffer for keys
// written with escapes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_lexer.h"
#include "inputs/records/record_callback.h"

namespace quillmere {

// Tolerant scan of one line: true when the first occurrence of `field` as a
// key at the top level of an object (not nested under another key) has a
// string value that decodes completely; the value is then in `out`. The text
// around the field need not be valid JSON.
bool extract_json_field(std::string_view line, std::string_view field, std::string& out);

// Strict read of the object that starts (after white space) at `pos`: calls
// `on_record` for every non-empty string value of `field`, in order. True
// when the whole object was read; `pos` is then just after its "}".
bool read_json_object_field(std::string_view text, size_t& pos, std::string_view field,
                            const RecordCallback& on_record);

}  // namespace quillmere
