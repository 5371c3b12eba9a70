// Splitting an http(s) URL into what one GET request needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

struct HttpUrl {
  bool https = false;
  std::string host;          // without brackets for an IPv6 literal
  int32_t port = 80;         // 443 for https unless written
  std::string target = "/";  // path, query and fragment as written
};

// Parses "http://" or "https://" (any case) URLs. Fails on another scheme,
// an empty authority or host, an unclosed "[", stray text after "]", or a
// port that is not a decimal number within 32 bits.
bool parse_http_url(std::string_view url, HttpUrl& out);

}  // namespace quillmere
