/*
 * Turns option text into typed values for the command line and for .env files, which differ mainly
 * in strictness. The scalar readers return false and leave the output as it was when the text does
 * not convert, so a default in the field survives.
 */
#include "common/option_table.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/strings.h"

namespace quillmere {

bool read_count_value(const std::string& text, bool whole, size_t& out) {
  uint64_t v = 0;
  if (!parse_unsigned_decimal(text, whole, v)) return false;
  if (v > std::numeric_limits<size_t>::max()) return false;
  out = static_cast<size_t>(v);
  return true;
}

bool read_real_value(const std::string& text, bool whole, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod does not clear errno on success, so a stale ERANGE would refuse a good number.
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  // strtod also accepts "inf" and "nan"; only whole reads refuse them.
  if (whole && (end != begin + text.size() || !std::isfinite(v))) return false;
  out = v;
  return true;
}

bool read_flag_value(const std::string& text, bool& out) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "y" || lower == "on") {
    out = true;
    return true;
  }
  if (lower == "0" || lower == "false" || lower == "no" || lower == "n" || lower == "off") {
    out = false;
    return true;
  }
  return false;
}

void read_list_value(const std::string& value, bool trim, std::vector<std::string>& tokens) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // With <= an ending comma or an empty value gives one last empty piece, dropped below; the step
  // to size() + 1 then ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string_view piece(value.data() + start, comma - start);
    if (trim) {
      while (!piece.empty() && is_ascii_space(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && is_ascii_space(piece.back())) piece.remove_suffix(1);
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    start = comma + 1;
  }
  if (!pieces.empty()) tokens = std::move(pieces);
}

}  // namespace quillmere
