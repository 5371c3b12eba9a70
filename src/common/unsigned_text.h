// Reading unsigned counts from option and .env values.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

// Base-10 unsigned conversion with strtoull's rules (leading white space and
// a plus sign accepted), except that a minus sign is refused rather than
// wrapped around to a huge value. With `whole` the text must end at the
// number (no trailing characters, no embedded NUL); without it, what follows
// the digits is ignored. False when no digit converts or the number is out of
// range; `value` is written only on success.
bool parse_unsigned_decimal(const std::string& text, bool whole, uint64_t& value);

// True when the text, after leading white space, is a minus sign and a digit.
bool is_negative_number_text(const std::string& text);

}  // namespace quillmere
