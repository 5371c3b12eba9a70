#include "inputs/records/line_readers.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "inputs/records/json_field.h"

namespace quillmere {
namespace {

constexpr size_t kTextBlock = 1 << 18;
constexpr unsigned kGzLineBuffer = 1u << 20;  // 1 MiB reads from the gzip stream

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct GzCloser {
  void operator()(gzFile_s* f) const { gzclose(f); }
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// One object and nothing after it but white space; blank lines pass too.
bool is_whole_json_object(std::string_view line) {
  if (is_blank(line)) return true;
  size_t pos = 0;
  if (!read_json_object_field(line, pos, std::string_view(), [](const std::string&) {})) {
    return false;
  }
  return is_blank(line.substr(pos));
}

}  // namespace

bool read_text_lines(const std::string& path, const LineCallback& on_line) {
  LineLimit none;
  return read_text_lines(path, on_line, none);
}

bool read_text_lines(const std::string& path, const LineCallback& on_line, LineLimit& limit) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::unique_ptr<char[]> block(new char[kTextBlock]);
  LineSplitter splitter(LineSplitter::Trim::kOneCarriageReturn, on_line, limit.max_bytes);
  for (;;) {
    const size_t n = std::fread(block.get(), 1, kTextBlock, file.get());
    if (n > 0 && !splitter.feed(block.get(), n)) {
      limit.long_line = splitter.long_line();
      return false;
    }
    if (n < kTextBlock) break;
  }
  // A read error (a directory, an I/O error) must not pass for the end.
  if (std::ferror(file.get())) return false;
  splitter.finish();
  return true;
}

bool read_gz_lines(const std::string& path, const LineCallback& on_line) {
  LineLimit none;
  return read_gz_lines(path, on_line, none);
}

bool read_gz_lines(const std::string& path, const LineCallback& on_line, LineLimit& limit) {
  std::unique_ptr<gzFile_s, GzCloser> file(gzopen(path.c_str(), "rb"));
  if (!file) return false;
  gzbuffer(file.get(), 1 << 17);
  std::unique_ptr<char[]> block(new char[kGzLineBuffer]);
  LineSplitter splitter(LineSplitter::Trim::kAllCarriageReturns, on_line, limit.max_bytes);
  for (;;) {
    const int n = gzread(file.get(), block.get(), kGzLineBuffer);
    if (n < 0) return false;  // corrupt data or a read error
    if (n == 0) break;
    if (!splitter.feed(block.get(), static_cast<size_t>(n))) {
      limit.long_line = splitter.long_line();
      return false;
    }
  }
  // gzread reports a stream cut off inside a member like a clean end; only
  // the error state tells them apart (Z_BUF_ERROR: unexpected end of file).
  int errnum = Z_OK;
  gzerror(file.get(), &errnum);
  if (errnum != Z_OK) return false;
  splitter.finish();
  return true;
}

bool for_each_text_record_in_lines(const LineReader& read_lines, const std::string& field,
                                   const RecordCallback& on_record, uint64_t& count,
                                   RecordStats& stats) {
  count = 0;
  uint64_t line_number = 0;
  std::string value;  // reused, so a steady stream of lines allocates nothing
  return read_lines([&](std::string_view line) {
    ++line_number;
    if (line.empty()) return;
    if (extract_json_field(line, field, value)) {
      if (!value.empty()) {
        on_record(value);
        ++count;
      }
      return;
    }
    // Only lines without a record pay for the strict read: an object that
    // merely lacks the field is not damage.
    if (!is_whole_json_object(line)) stats.add_bad_line(line_number);
  });
}

}  // namespace quillmere
