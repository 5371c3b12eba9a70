// Record limits: a line, a whole document or a Parquet value longer than the
// limit fails the file with a message naming the file and the record, before
// the long record is held whole.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "inputs/input_limits.h"
#include "inputs/records/line_readers.h"
#include "inputs/records/text_records.h"
#include "inputs/records/xz_reader.h"
#include "inputs/sources/input_source.h"
#include "inputs_test_support.h"

namespace quillmere {
namespace {

using testing_support::Collected;
using testing_support::gzip_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;
using testing_support::xz_bytes;

InputLimits record_limit(uint64_t bytes) {
  InputLimits limits;
  limits.max_record_bytes = bytes;
  return limits;
}

std::string record_line(const std::string& text) { return "{\"text\": \"" + text + "\"}"; }

struct Format {
  const char* name;
  const char* file_name;
  std::function<std::string(const std::string&)> encode;
};

const std::vector<Format>& line_formats() {
  static const std::vector<Format> formats = {
      {"plain", "a.jsonl", [](const std::string& s) { return s; }},
      {"gzip", "a.jsonl.gz", gzip_bytes},
      {"xz", "a.jsonl.xz", xz_bytes},
      {"json lines pass", "a.json", [](const std::string& s) { return s; }},
  };
  return formats;
}

TEST(RecordLimit, LongLineFailsNamingFileAndLine) {
  constexpr uint64_t kLimit = 1024;
  const std::string fits = record_line(std::string(kLimit - 12, 'f'));  // exactly kLimit bytes
  ASSERT_EQ(fits.size(), kLimit);
  struct Case {
    const char* name;
    std::string content;
    uint64_t long_line;  // 0: the file reads to its end
    std::vector<std::string> delivered;
  };
  const std::string too_long = record_line(std::string(5000, 'x'));
  const Case cases[] = {
      {"second line too long", record_line("a") + "\n" + too_long + "\n" + record_line("b") + "\n",
       2, {"a"}},
      {"last line without line feed", record_line("a") + "\n\n" + too_long, 3, {"a"}},
      {"line at the limit", fits + "\n" + record_line("b"), 0,
       {std::string(kLimit - 12, 'f'), "b"}},
      {"line one byte over", fits + "x\n", 1, {}},
  };
  for (const Format& format : line_formats()) {
    for (const Case& c : cases) {
      ScratchDir dir;
      const std::string path = dir.file(format.file_name);
      write_bytes(path, format.encode(c.content));
      Collected got;
      std::string err;
      const bool ok = for_each_text_record(path, "text", record_limit(kLimit), got.callback(), err);
      const std::string label = std::string(format.name) + ": " + c.name;
      EXPECT_EQ(ok, c.long_line == 0) << label << ": " << err;
      if (c.long_line != 0) {
        EXPECT_EQ(err, "record at line " + std::to_string(c.long_line) +
                           " exceeds the record limit of 1024 bytes (max_record_mb): " + path)
            << label;
      }
      EXPECT_EQ(got.records, c.delivered) << label;
    }
  }
}

// The readers stop inside the long line: decoding does not go on to the end
// of a stream that would inflate far past the limit.
TEST(RecordLimit, DecompressionStopsInsideTheLongLine) {
  const std::string line(8u << 20, 'a');  // one 8 MiB line, no line feed
  for (const Format& format : line_formats()) {
    if (std::string(format.name) == "plain" || std::string(format.name) == "json lines pass") {
      continue;
    }
    ScratchDir dir;
    const std::string path = dir.file(format.file_name);
    write_bytes(path, format.encode(line));
    uint64_t delivered_bytes = 0;
    LineLimit limit;
    limit.max_bytes = 1u << 20;
    const auto on_line = [&](std::string_view l) { delivered_bytes += l.size(); };
    const bool ok = std::string(format.name) == "gzip" ? read_gz_lines(path, on_line, limit)
                                                       : read_xz_lines(path, on_line, limit);
    EXPECT_FALSE(ok) << format.name;
    EXPECT_EQ(limit.long_line, 1u) << format.name;
    EXPECT_EQ(delivered_bytes, 0u) << format.name;
  }
  // The xz decoder is stopped by its sink, not run to the end of the data.
  std::istringstream in(xz_bytes(line));
  uint64_t produced = 0;
  EXPECT_FALSE(decode_xz_stream(in, [&](const char*, size_t n) {
    produced += n;
    return produced < (1u << 20);
  }));
  EXPECT_LT(produced, 2u << 20);
}

TEST(RecordLimit, WholeJsonDocumentCountsAsOneRecord) {
  // No line yields a record (the value sits on the line after its key), so
  // the file is read as one document.
  std::string doc = "[\n";
  for (int i = 0; i < 100; ++i) doc += "{\"text\":\n\"record " + std::to_string(i) + "\"},\n";
  doc += "]\n";
  const Format formats[] = {
      {"plain", "d.json", [](const std::string& s) { return s; }},
      {"gzip", "d.json.gz", gzip_bytes},
      {"xz", "d.json.xz", xz_bytes},
  };
  for (const Format& format : formats) {
    ScratchDir dir;
    const std::string path = dir.file(format.file_name);
    write_bytes(path, format.encode(doc));
    Collected got;
    std::string err;
    EXPECT_FALSE(for_each_text_record(path, "text", record_limit(doc.size() - 1), got.callback(),
                                      err))
        << format.name;
    EXPECT_EQ(err, "json document exceeds the record limit of " + std::to_string(doc.size() - 1) +
                       " bytes (max_record_mb): " + path)
        << format.name;
    EXPECT_TRUE(got.records.empty()) << format.name;
    Collected all;
    EXPECT_TRUE(for_each_text_record(path, "text", record_limit(doc.size()), all.callback(), err))
        << format.name << ": " << err;
    EXPECT_EQ(all.records.size(), 100u) << format.name;
  }
}

// A data list is read whole, so it is one record for the limit; /dev/zero
// as a list would otherwise grow without end.
TEST(RecordLimit, LocalDataListIsHeldToTheLimit) {
  ScratchDir dir;
  write_bytes(dir.file("a.jsonl"), "");
  write_bytes(dir.file("list.txt"), "a.jsonl\n# " + std::string(100, 'c') + "\n");
  std::vector<InputSource> out;
  std::string err;
  EXPECT_FALSE(resolve_input_sources({}, "", dir.file("list.txt"), dir.file("cache"),
                                     record_limit(64), out, err));
  EXPECT_EQ(err, "data list exceeds the record limit of 64 bytes (max_record_mb): " +
                     dir.file("list.txt"));
  EXPECT_FALSE(resolve_input_sources({}, "", "/dev/zero", dir.file("cache"), record_limit(1u << 20),
                                     out, err));
  EXPECT_EQ(err, "data list exceeds the record limit of 1 MiB (max_record_mb): /dev/zero");
  ASSERT_TRUE(resolve_input_sources({}, "", dir.file("list.txt"), dir.file("cache"),
                                    record_limit(200), out, err))
      << err;
  EXPECT_EQ(out.size(), 1u);
}

TEST(RecordLimit, LimitsFromOptionsAndTheirTexts) {
  const InputLimits defaults;
  EXPECT_EQ(defaults.max_record_bytes, 64u << 20);
  EXPECT_EQ(defaults.max_download_bytes, uint64_t{64} << 30);
  const InputLimits from = input_limits_from_options(3, 2);
  EXPECT_EQ(from.max_record_bytes, 3u << 20);
  EXPECT_EQ(from.max_download_bytes, uint64_t{2} << 30);
  EXPECT_EQ(input_limits_from_options(UINT64_MAX, UINT64_MAX).max_record_bytes, UINT64_MAX);
  EXPECT_EQ(parquet_page_limit(record_limit(1)), 256u << 20);
  EXPECT_EQ(parquet_page_limit(record_limit(512u << 20)), 512u << 20);
  EXPECT_EQ(parquet_page_limit(record_limit(0)), 0x7fffffffu);
  EXPECT_EQ(describe_byte_size(64u << 20), "64 MiB");
  EXPECT_EQ(describe_byte_size(uint64_t{64} << 30), "64 GiB");
  EXPECT_EQ(describe_byte_size(1000), "1000 bytes");
}

}  // namespace
}  // namespace quillmere
