// Cutting a stream of byte chunks into lines for the line readers.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Receives one line without its "\n". The view is valid only during the call.
using LineCallback = std::function<void(std::string_view)>;

// Splits chunks at "\n" and hands each line to the callback, in order.
// Complete lines inside a chunk are passed as views into the chunk; only a
// line that spans chunks is copied into the pending buffer, which therefore
// never holds more than one line.
class LineSplitter {
 public:
  // What is removed from the end of each line besides the "\n".
  enum class Trim {
    kOneCarriageReturn,    // at most one trailing "\r"
    kAllCarriageReturns,   // every trailing "\r"
  };

  LineSplitter(Trim trim, const LineCallback& on_line) : trim_(trim), on_line_(on_line) {}

  void feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
      const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (found == nullptr) {
        pending_.append(p, static_cast<size_t>(end - p));
        return;
      }
      const char* nl = static_cast<const char*>(found);
      if (pending_.empty()) {
        deliver(std::string_view(p, static_cast<size_t>(nl - p)));
      } else {
        pending_.append(p, static_cast<size_t>(nl - p));
        deliver(pending_);
        pending_.clear();
      }
      p = nl + 1;
    }
  }

  // Delivers the last line when the data did not end with "\n".
  void finish() {
    if (pending_.empty()) return;
    deliver(pending_);
    pending_.clear();
  }

 private:
  void deliver(std::string_view line) {
    if (trim_ == Trim::kOneCarriageReturn) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    on_line_(line);
  }

  Trim trim_;
  const LineCallback& on_line_;
  std::string pending_;
};

}  // namespace quillmere
