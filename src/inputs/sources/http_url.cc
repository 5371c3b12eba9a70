/*
 * Splits an http or https URL into scheme, host, port and request target without percent-decoding
 * any of it. parse_http_url recognises the scheme, cuts the rest at the first "/", "?" or "#" and
 * reads the authority in front of the cut, leaving port numbers to parse_port. Results gather in a
 * local value and reach the caller only on success.
 */
#include "inputs/sources/http_url.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quillmere {
namespace {

// The standard conversion's rules: leading white space and a sign are
// accepted, reading stops at the first non-digit; no digits or a value that
// does not fit 32 bits fails.
bool parse_port(std::string_view text, int32_t& port) {
  // strtoll needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtoll does not reset errno on success, so an old ERANGE would look like an overflow of this
  // port.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  port = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool parse_http_url(std::string_view url, HttpUrl& out) {
  HttpUrl parsed;
  std::string lower(url.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  if (lower.starts_with("https://")) {
    parsed.https = true;
    parsed.port = 443;
    start = 8;
  } else if (lower.starts_with("http://")) {
    start = 7;
  } else {
    return false;
  }
  const size_t stop = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
  if (stop != std::string_view::npos) parsed.target = std::string(url.substr(stop));
  if (authority.empty()) return false;

  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" gives host "::1" and port 8080; without a ":" after the bracket the scheme's
    // port stays.
    parsed.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      if (!parse_port(authority.substr(close + 2), parsed.port)) return false;
    }
  } else {
    const size_t colon = authority.find(':');
    // Only a single colon marks a port, so "host:8080" is split while "::1" is kept whole.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
      parsed.host = std::string(authority.substr(0, colon));
      if (!parse_port(authority.substr(colon + 1), parsed.port)) return false;
    } else {
      parsed.host = std::string(authority);  // several colons: a bare IPv6 address
    }
  }
  if (parsed.host.empty()) return false;
  out = std::move(parsed);
  return true;
}

}  // namespace quillmere
