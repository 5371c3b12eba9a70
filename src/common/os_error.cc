/*
 * The separator is part of the result, so a message without a reason gets no dangling colon.
 */
#include "common/os_error.h"

namespace quillmere {

std::string os_reason(int code) {
  if (code == 0) return "";
  return ": " + std::error_code(code, std::generic_category()).message();
}

std::string os_reason(const std::error_code& ec) {
  if (!ec) return "";
  return ": " + ec.message();
}

}  // namespace quillmere
