// Cutting a stream of byte chunks into lines for the line readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Receives one line without its "\n". The view is valid only during the call.
using LineCallback = std::function<void(std::string_view)>;

// The longest line a reader passes on, and where a longer one was met.
struct LineLimit {
  uint64_t max_bytes = 0;  // 0 = no limit
  uint64_t long_line = 0;  // set by the reader: the 1-based number of the first longer line
};

// Splits chunks at "\n" and hands each line to the callback, in order.
// Complete lines inside a chunk are passed as views into the chunk; only a
// line that spans chunks is copied into the pending buffer, which therefore
// never holds more than one line, and with a limit never more than the
// limit: a line that grows past it stops the splitter before it is held
// whole (feed then returns false and delivers nothing more).
class LineSplitter {
 public:
  // What is removed from the end of each line besides the "\n".
  enum class Trim {
    kOneCarriageReturn,    // at most one trailing "\r"
    kAllCarriageReturns,   // every trailing "\r"
  };

  // `max_line_bytes` counts the line before any "\r" is removed; 0 = no limit.
  LineSplitter(Trim trim, const LineCallback& on_line, uint64_t max_line_bytes = 0)
      : trim_(trim),
        on_line_(on_line),
        max_line_(max_line_bytes == 0 ? UINT64_MAX : max_line_bytes) {}

  // False once a line longer than the limit was met.
  bool feed(const char* data, size_t size) {
    if (long_line_ != 0) return false;
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
      const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p));
      const char* nl = found == nullptr ? end : static_cast<const char*>(found);
      const size_t piece = static_cast<size_t>(nl - p);
      if (pending_.size() + piece > max_line_) {
        long_line_ = lines_ + 1;
        pending_.clear();
        pending_.shrink_to_fit();
        return false;
      }
      if (found == nullptr) {
        pending_.append(p, piece);
        return true;
      }
      if (pending_.empty()) {
        deliver(std::string_view(p, piece));
      } else {
        pending_.append(p, piece);
        deliver(pending_);
        pending_.clear();
      }
      p = nl + 1;
    }
    return true;
  }

  // Delivers the last line when the data did not end with "\n"; false when
  // a line was too long.
  bool finish() {
    if (long_line_ != 0) return false;
    if (pending_.empty()) return true;
    deliver(pending_);
    pending_.clear();
    return true;
  }

  // The 1-based number of the first line longer than the limit; 0 if none.
  uint64_t long_line() const { return long_line_; }

 private:
  void deliver(std::string_view line) {
    ++lines_;
    if (trim_ == Trim::kOneCarriageReturn) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    on_line_(line);
  }

  Trim trim_;
  const LineCallback& on_line_;
  const uint64_t max_line_;
  uint64_t lines_ = 0;      // lines delivered so far
  uint64_t long_line_ = 0;  // see long_line()
  std::string pending_;
};

}  // namespace quillmere
