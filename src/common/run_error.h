// The kinds of failure a run reports, read from its one-line reason, so a
// caller can react to a kind (a Python exception class per kind) without
// matching messages itself.
#pragma once

#include <string_view>

namespace quillmere {

enum class RunErrorKind {
  other,
  input,           // an input that is missing, unreadable or not in a readable format
  tokenizer_file,  // a tokenizer.json (or training template) that does not load or lacks a token
  limit,           // a record, page, download or thread count over its limit
};

// The kind of `reason`, as the runs word their failures (see run_error.cc).
RunErrorKind classify_run_error(std::string_view reason);

}  // namespace quillmere
