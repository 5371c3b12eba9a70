// Pulling one string field out of JSON text without building a tree.
//
// Two readers share three primitives that work on a byte offset into the
// text: a tolerant scanner for one line of JSON Lines (`extract_json_field`)
// and a strict reader for the objects of a whole document
// (`read_json_object_field`). Every step checks the end of the text before
// reading, so truncated input fails instead of reading past it. Nothing here
// allocates beyond the output string (and a key buffer for keys written with
// escapes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "inputs/records/record_callback.h"

namespace quillmere {

// Advances `pos` past space, tab, line feed, vertical tab, form feed and
// carriage return; never beyond the end.
void skip_json_ws(std::string_view text, size_t& pos);

// Decodes the JSON string whose opening quote is at `pos` into `out`
// (cleared first). True when the closing quote was found; `pos` is then just
// after it. Unknown escapes stand for the escaped byte; lone surrogates are
// encoded as three bytes; raw control bytes are copied unchanged.
bool parse_json_string(std::string_view text, size_t& pos, std::string& out);

// Skips one value after optional white space. Arrays and objects are skipped
// by bracket depth (kinds are not matched), strings must decode, bare
// scalars run to the next delimiter and are not validated.
bool skip_json_value(std::string_view text, size_t& pos);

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
