/*
 * Parses a settings file line by line into a map, narrowing string views over one reused line
 * buffer and copying text only when a pair is stored.
 */
#include "common/env_file.h"

#include <fstream>
#include <string_view>

#include "common/strings.h"

namespace quillmere {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_matching_quotes(std::string_view v) {
  // Without the size check a lone quote would match itself as front and back, and size minus 2
  // would wrap around.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') ||
                        (v.front() == '\'' && v.back() == '\''))) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

EnvMap read_env_file(const std::string& path) {
  EnvMap values;
  std::ifstream in(path, std::ios::binary);
  if (!in) return values;
  std::string raw;
  bool first_line = true;
  while (std::getline(in, raw)) {
    std::string_view line = raw;
    if (first_line) {
      first_line = false;
      if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    // Trimming comes before unquoting, so quotes protect inner spaces: A = " x " keeps the space
    // on each side of x.
    const std::string_view value = strip_matching_quotes(trim(line.substr(eq + 1)));
    // Both views point into raw, which the next getline overwrites, so the map gets its own
    // strings.
    values.insert_or_assign(std::string(key), std::string(value));
  }
  return values;
}

}  // namespace quillmere
