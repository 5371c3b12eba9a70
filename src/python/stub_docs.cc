/*
 * Finds a docstring by scanning a constant table whose rows come from the included stub_docs.inc,
 * and throws when no row has the name.
 */
#include "python/stub_docs.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere::python {
namespace {

constexpr std::pair<std::string_view, const char*> kStubDocs[] = {
#include "stub_docs.inc"
};

}  // namespace

const char* stub_doc(std::string_view name) {
  for (const auto& [key, doc] : kStubDocs) {
    if (key == name) return doc;
  }
  throw std::logic_error("the stub documents no " + std::string(name));
}

}  // namespace quillmere::python
