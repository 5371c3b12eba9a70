// The outermost frame of the command-line programs.
#pragma once

#include <cstdio>
#include <exception>

namespace quillmere {

// Runs a program's body and returns its exit status. Anything that escapes
// the body (running out of memory, say) is printed on standard error and
// becomes status 1 instead of an abort.
template <class Body>
int run_guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
  }
  return 1;
}

}  // namespace quillmere
