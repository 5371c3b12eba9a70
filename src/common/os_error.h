// The operating system's reason for a failed call, for error messages:
// "failed to write shard: <path>: No space left on device".
#pragma once

#include <string>
#include <system_error>

namespace quillmere {

// ": " and the system's text for the errno value `code`, or "" when `code`
// is 0 (the failing call left no reason). Take errno right after the call
// that failed, before anything else can change it.
std::string os_reason(int code);

// The same for a std::filesystem error code ("" when it holds no error).
std::string os_reason(const std::error_code& ec);

}  // namespace quillmere
