/*
 * Checks and converts decimal option text, adding to strtoull the refusals it lacks.
 */
#include "common/unsigned_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/strings.h"

namespace quillmere {

bool is_negative_number_text(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  // "-5" and " -5" pass; "-" and "-x" do not.
  return i + 1 < text.size() && text[i] == '-' &&
         std::isdigit(static_cast<unsigned char>(text[i + 1]));
}

bool parse_unsigned_decimal(const std::string& text, bool whole, uint64_t& value) {
  // strtoull would wrap "-1" to the largest value; refuse any minus sign.
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first != std::string::npos && text[first] == '-') return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  // strtoull stops at an embedded NUL, short of text.size().
  if (whole && end != begin + text.size()) return false;
  value = static_cast<uint64_t>(v);
  return true;
}

}  // namespace quillmere
