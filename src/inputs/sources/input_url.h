// Recognizing input URLs and deriving the identity of an input entry.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// "http://" or "https://" at the start, in any letter case.
bool is_remote_http_url(std::string_view text);
// At least 7 characters beginning with "file://", in any letter case.
bool is_file_url(std::string_view text);
// "http://", "https://" or "file://" at the start, in any letter case.
bool is_input_url(std::string_view text);

// The local path named by a file URL: a "localhost" host is dropped, a
// Windows drive path loses its leading "/", "%XX" escapes are decoded and
// "+" becomes a space (a malformed "%" escape is kept as written).
std::string file_url_to_path(std::string_view url);

// The identity of an entry: file URLs become their path, backslashes become
// "/". Nothing else changes (no case folding, no "..", no absolute form).
std::string normalize_input_id(std::string_view text);

}  // namespace quillmere

namespace quillmere::tokenize::detail {

// The tokenize side compares paths by exactly the identity above.
inline std::string normalize_path_for_compare(std::string_view path) {
  return quillmere::normalize_input_id(path);
}

}  // namespace quillmere::tokenize::detail
