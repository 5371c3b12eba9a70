// Reader for `.env` files: KEY=VALUE lines kept beside a project so settings
// need not be passed on every call.
#pragma once

#include <string>
#include <unordered_map>

namespace quillmere {

using EnvMap = std::unordered_map<std::string, std::string>;

// Reads `path` into a key/value map. Interprets nothing: a missing or
// unreadable file gives an empty map (a missing .env is normal), malformed
// lines are skipped. Syntax: an optional UTF-8 BOM on the first line, one
// trailing CR ignored, blank lines and lines starting with '#' skipped, the
// key before the first '=', both sides trimmed, one pair of matching
// surrounding quotes removed from the value, the last occurrence of a key wins.
// No export prefix, inline comments, expansion or multi-line values.
EnvMap read_env_file(const std::string& path);

}  // namespace quillmere
