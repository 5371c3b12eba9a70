// Parquet records and pages held to the record limit: a long value fails the
// file naming its record number, and a page announcing more than the page
// limit is refused before anything is read or inflated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inputs/input_limits.h"
#include "inputs/records/text_records.h"
#include "parquet_test_support.h"

namespace quillmere {
namespace {

using testing_support::gzip_bytes;

using testing_support::build_parquet_file;
using testing_support::FileSpec;
using testing_support::PageSpec;
using testing_support::plain_values;
using testing_support::scratch_path;
using testing_support::write_bytes;

InputLimits record_limit(uint64_t bytes) {
  InputLimits limits;
  limits.max_record_bytes = bytes;
  return limits;
}

struct Collected {
  std::vector<std::string> records;
  RecordCallback callback() {
    return [this](const std::string& text) { records.push_back(text); };
  }
};

TEST(ParquetRecordLimit, ParquetValueLongerThanTheLimitFails) {
  FileSpec spec;
  PageSpec page;
  page.num_values = 4;
  page.payload = plain_values({"a", "", std::string(2000, 'x'), "b"});
  spec.pages = {page};
  const std::string path = scratch_path("value_limit");
  write_bytes(path, build_parquet_file(spec));

  Collected got;
  std::string err;
  EXPECT_FALSE(for_each_text_record(path, "text", record_limit(1000), got.callback(), err));
  // Records count the non-empty values: the empty one is no record.
  EXPECT_EQ(err, "record 2 exceeds the record limit of 1000 bytes (max_record_mb): " + path);
  EXPECT_EQ(got.records, std::vector<std::string>{"a"});

  Collected all;
  EXPECT_TRUE(for_each_text_record(path, "text", record_limit(2000), all.callback(), err)) << err;
  EXPECT_EQ(all.records.size(), 3u);
  std::remove(path.c_str());
}

TEST(ParquetRecordLimit, ParquetPageAboveThePageLimitIsRefusedBeforeReading) {
  struct Case {
    const char* name;
    int32_t codec;
    int32_t uncompressed_size;
  };
  // A header announcing 1 GiB of uncompressed page for a few bytes of data.
  const Case cases[] = {
      {"gzip page announcing 1 GiB", 2, 1 << 30},
      {"plain page announcing 1 GiB", 0, 1 << 30},
  };
  for (const Case& c : cases) {
    FileSpec spec;
    spec.codec = c.codec;
    PageSpec page;
    page.num_values = 1;
    page.payload = c.codec == 2 ? gzip_bytes(plain_values({"a"})) : plain_values({"a"});
    page.uncompressed_size = c.uncompressed_size;
    spec.pages = {page};
    const std::string path = scratch_path("page_limit");
    write_bytes(path, build_parquet_file(spec));
    Collected got;
    std::string err;
    EXPECT_FALSE(for_each_text_record(path, "text", record_limit(1u << 20), got.callback(), err))
        << c.name;
    EXPECT_EQ(err, "parquet page exceeds the page limit of 256 MiB (max_record_mb): " + path)
        << c.name;
    EXPECT_TRUE(got.records.empty()) << c.name;
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace quillmere
