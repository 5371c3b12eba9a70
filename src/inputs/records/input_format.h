// Choosing how to read a corpus file from its name.
#pragma once

#include <string_view>

namespace quillmere {

enum class InputFormat {
  unknown, json, jsonl, json_gz, jsonl_gz, json_xz, jsonl_xz, parquet, txt, txt_gz, txt_xz
};

// The format named by the file's ending (case-sensitive; ".ndjson" counts as
// JSON Lines). Backslashes are taken as "/". Anything else is `unknown`.
InputFormat detect_input_format(std::string_view path);

}  // namespace quillmere
