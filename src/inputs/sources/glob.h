// Expanding data glob patterns into local file paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Greedy wildcard match of the whole text, case-sensitive: "?" matches any
// one byte, "*" any run (empty included); both cross "/".
bool wildcard_match(std::string_view pattern, std::string_view text);

// Plain expansion. A pattern without "*" or "?" gives itself when something
// of that name exists. Otherwise the directory before the first wildcard is
// walked recursively (symbolic links to directories are not followed) and
// every regular file whose path matches is kept, as the walk yields it;
// sorted byte-wise. A walk error ends the walk and keeps what was found.
std::vector<std::string> glob_files(const std::string& pattern);

// `glob_files`, and when that finds nothing, the same pattern with each other
// corpus extension (or each extension appended, when the pattern has none of
// them), de-duplicated and sorted byte-wise.
std::vector<std::string> expand_data_glob(const std::string& pattern);

}  // namespace quillmere
