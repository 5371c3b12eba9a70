// The callback through which every corpus reader delivers text records.
#pragma once

#include <functional>
#include <string>

namespace quillmere {

// Called once per record text, in file order, on the reading thread. An
// exception it throws passes through the reader and ends the file.
using RecordCallback = std::function<void(const std::string&)>;

}  // namespace quillmere
