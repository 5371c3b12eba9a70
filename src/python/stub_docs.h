// The module's docstrings, taken from its stub (_core.pyi) at build time so
// help() and the stub say the same thing.
#pragma once

#include <string_view>

namespace quillmere::python {

// The stub's docstring of a class ("Tokenizer"), a function ("tokenize"), or
// a method or property ("Tokenizer.encode"). A name the stub does not
// document is an error at module import (a binding and the stub disagree),
// so this throws std::logic_error rather than return nothing.
const char* stub_doc(std::string_view name);

}  // namespace quillmere::python
