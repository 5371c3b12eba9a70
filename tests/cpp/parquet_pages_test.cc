// Hand-made files that put one page feature or one corruption at a time in
// front of the reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inputs/parquet/parquet_decompress.h"
#include "parquet_test_support.h"

namespace quillmere {
namespace {

using testing_support::gzip_bytes;

using testing_support::build_parquet_file;
using testing_support::FileSpec;
using testing_support::PageSpec;
using testing_support::plain_values;
using testing_support::ReadResult;

// Checks how the Parquet reader handles single page features and damaged pages, using files
// assembled in memory. Helper functions build page specs, a test alters or compresses them, and
// the fixture serialises the result to one scratch path and reads the "text" column back. Tests
// then compare the delivered records or the exact error text. Every read within a fixture test
// overwrites the same path, so reads must run one after another. The two gzip tests at the end
// skip the file and call the decompression functions directly.
std::string le32(uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}

// A valid Snappy block made of one literal.
std::string snappy_literal(const std::string& raw) {
  std::string out;
  // The block opens with the uncompressed length as a base-128 varint, low seven bits first; a
  // length of 300 becomes AC 02.
  uint64_t n = raw.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  // An empty block is just the length byte 0. Going on would wrap raw.size() - 1 to 0xFFFFFFFF.
  if (raw.empty()) return out;
  // Low bits 00 mark a literal, and 63 in the upper six bits says that its length minus one
  // follows in four bytes. For "abc" those bytes are 02 00 00 00.
  out.push_back(static_cast<char>(63 << 2));
  out += le32(static_cast<uint32_t>(raw.size() - 1));
  return out + raw;
}

// Gives each test its own scratch file, which TearDown removes whether or not the test passed.
class ParquetPages : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  ReadResult read(const FileSpec& spec) {
    testing_support::write_bytes(path_, build_parquet_file(spec));
    return testing_support::read_parquet(path_, "text");
  }
  // Compares the whole message, so a caller must append path_ itself wherever the reader names the
  // file.
  void expect_error(const FileSpec& spec, const std::string& message) {
    const auto r = read(spec);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, message);
  }

  // Built while the fixture is constructed, when gtest already knows the current test, so the test
  // name keeps the paths apart.
  const std::string path_ = testing_support::scratch_path(
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// Writes no definition levels, so the page suits a required column. A test that sets optional must
// put the levels in front of the payload itself.
PageSpec data_v1(const std::vector<std::string>& values) {
  PageSpec p;
  p.type = 0;
  p.num_values = static_cast<int32_t>(values.size());
  p.payload = plain_values(values);
  return p;
}

// A value's position in the list is the id that data pages use for it.
PageSpec dictionary(const std::vector<std::string>& values) {
  PageSpec p;
  p.type = 2;
  p.num_values = static_cast<int32_t>(values.size());
  p.payload = plain_values(values);
  return p;
}

// Dictionary ids at width 8 as one RLE run per id.
PageSpec dict_ids_v1(const std::vector<uint8_t>& ids) {
  PageSpec p;
  p.type = 0;
  p.encoding = 8;
  p.num_values = static_cast<int32_t>(ids.size());
  // The first byte is the bit width of the ids. For ids {1, 0} the payload is 08 02 01 02 00.
  p.payload = "\x08";
  for (uint8_t id : ids) {
    // Run header: the run length 1 shifted left by one, with a low bit of 0 for RLE. At width 8
    // the repeated value takes one byte.
    p.payload += "\x02";
    p.payload.push_back(static_cast<char>(id));
  }
  return p;
}

TEST_F(ParquetPages, PlainAndDictionaryPagesInOneChunk) {
  FileSpec spec;
  // Ids 1, 0, 2, 1 decode to green, red, an empty string and green. Both empty strings are
  // dropped, so seven values give five records.
  spec.pages = {dictionary({"red", "green", ""}), dict_ids_v1({1, 0, 2, 1}),
                data_v1({"plain", "", "after"})};
  const auto r = read(spec);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.records, (std::vector<std::string>{"green", "red", "green", "plain", "after"}));
}

TEST_F(ParquetPages, DictionaryPageLabelledPlainDictionary) {
  FileSpec spec;
  PageSpec dict = dictionary({"p", "q"});
  // Encoding 2 is the older name for a plain dictionary, and must be accepted like the default 0.
  dict.encoding = 2;
  spec.pages = {dict, dict_ids_v1({1, 0})};
  const auto r = read(spec);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.records, (std::vector<std::string>{"q", "p"}));
}

TEST_F(ParquetPages, SnappyAndGzipPages) {
  // Codec 1 is Snappy and 2 is gzip.
  for (int32_t codec : {1, 2}) {
    SCOPED_TRACE(codec);
    FileSpec spec;
    spec.codec = codec;
    PageSpec dict = dictionary({"x", "y"});
    PageSpec ids = dict_ids_v1({1, 1, 0});
    for (PageSpec* p : {&dict, &ids}) {
      // The size has to be taken before the next line replaces the payload with its compressed
      // form.
      p->uncompressed_size = static_cast<int32_t>(p->payload.size());
      p->payload = codec == 1 ? snappy_literal(p->payload) : gzip_bytes(p->payload);
    }
    spec.pages = {dict, ids};
    const auto r = read(spec);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.records, (std::vector<std::string>{"y", "y", "x"}));
  }
}

TEST_F(ParquetPages, GzipPageWithoutAnUncompressedSizeIsStillRead) {
  FileSpec spec;
  spec.codec = 2;
  PageSpec page = data_v1({std::string(5000, 'g'), "short"});
  page.payload = gzip_bytes(page.payload);
  // Zero differs from kPayloadSize, so it goes into the header as it is, although the page
  // inflates to 5013 bytes.
  page.uncompressed_size = 0;
  spec.pages = {page};
  const auto r = read(spec);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.records, (std::vector<std::string>{std::string(5000, 'g'), "short"}));
}

TEST_F(ParquetPages, DataPageV2CompressedOrNot) {
  // Optional column: levels 1,0,1 (bit-packed) stay uncompressed before the values.
  const std::string levels = "\x03\x05";
  const std::string values = plain_values({"one", "three"});
  // The codec stays gzip in both rounds; only the page's own flag tells the reader whether to
  // inflate the values.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    FileSpec spec;
    spec.optional = true;
    spec.codec = 2;
    PageSpec p;
    p.type = 3;
    // Counts the null as well: three levels, but only two stored values.
    p.num_values = 3;
    p.def_length = 2;
    p.is_compressed = compressed;
    p.payload = levels + (compressed ? gzip_bytes(values) : values);
    // In a v2 page the size covers the levels too: 2 bytes of levels plus 16 of values, 18 in all.
    p.uncompressed_size = static_cast<int32_t>(levels.size() + values.size());
    spec.pages = {p};
    const auto r = read(spec);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.records, (std::vector<std::string>{"one", "three"}));
  }
}

TEST_F(ParquetPages, ReadingFallsBackToTheDataPageOffset) {
  // The dictionary offset points at bytes that are no page header; the data
  // page offset is right.
  FileSpec spec;
  const std::string junk = "\x77\x77\x77";
  spec.raw_pages = junk + testing_support::page_header(data_v1({"ok"})) + data_v1({"ok"}).payload;
  // The chunk's count is summed from pages, which is empty when raw_pages is used, so it has to be
  // given here.
  spec.num_values = 1;
  spec.dictionary_offset = 4;
  // The junk starts right after the 4-byte magic, which puts the real page header at offset 7.
  spec.data_offset = 4 + static_cast<int64_t>(junk.size());
  const auto r = read(spec);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.records, (std::vector<std::string>{"ok"}));
  // Some writers store 0 for a missing dictionary: "PAR1" is no page header.
  spec.dictionary_offset = 0;
  const auto zero = read(spec);
  ASSERT_TRUE(zero.ok) << zero.err;
  EXPECT_EQ(zero.records, (std::vector<std::string>{"ok"}));
  // Only the file offset: the junk is all there is.
  spec.dictionary_offset = -1;
  spec.data_offset = -1;
  spec.file_offset = 4;
  expect_error(spec, "failed to parse parquet page header at offset 4 (start=4, data=-1, "
                     "dict=-1, file=4) in " + path_);
}

TEST_F(ParquetPages, HeaderFailureAfterValuesNamesThePosition) {
  FileSpec spec;
  spec.pages = {data_v1({"a", "b"})};
  spec.num_values = 5;  // more than the pages hold: the footer follows
  // The first byte after the only page, where the reader looks for another header because three
  // values are still owed.
  const int64_t next = 4 + static_cast<int64_t>(testing_support::page_header(spec.pages[0]).size() +
                                                spec.pages[0].payload.size());
  const auto r = read(spec);
  EXPECT_FALSE(r.ok);
  // Records delivered before the failure are not taken back.
  EXPECT_EQ(r.records, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.err, "failed to parse parquet page header at offset " + std::to_string(next) +
                       " (start=4, data=4, dict=-1, file=-1) in " + path_);
}

TEST_F(ParquetPages, PageLevelFailures) {
  struct Case {
    std::string name;
    FileSpec spec;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& name, std::vector<PageSpec> pages, const std::string& message,
                 int32_t codec = 0, bool optional = false) {
    FileSpec spec;
    spec.pages = std::move(pages);
    spec.codec = codec;
    spec.optional = optional;
    // A count of zero or less would leave the chunk with no values to read, and the damaged page
    // would not be reached. One value makes the reader open it.
    if (spec.pages.back().num_values <= 0) spec.num_values = 1;
    cases.push_back({name, spec, message});
  };
  PageSpec huge = data_v1({"a"});
  huge.compressed_size = 0x7FFFFFFF;  // 2 GiB announced in a tiny file
  add("2 GiB payload", {huge}, "failed to read parquet page payload");
  PageSpec negative = data_v1({"a"});
  negative.uncompressed_size = -1;
  negative.compressed_size = -5;
  add("negative size", {negative}, "invalid parquet page size");
  // Two entries allow ids 0 and 1, so 2 is the first id past the end.
  add("id out of range", {dictionary({"a", "b"}), dict_ids_v1({0, 2})}, "dictionary id out of range");
  add("ids without dictionary", {dict_ids_v1({0})}, "dictionary encoded page without dictionary");
  PageSpec dict_rle = dictionary({"a"});
  dict_rle.encoding = 8;
  add("dictionary encoding 8", {dict_rle, dict_ids_v1({0})}, "unsupported parquet dictionary encoding");
  PageSpec no_dict_header = dictionary({"a"});
  no_dict_header.omit_sub_header = true;
  add("no dictionary header", {no_dict_header, dict_ids_v1({0})}, "missing parquet dictionary page header");
  PageSpec no_data_header = data_v1({"a"});
  no_data_header.omit_sub_header = true;
  add("no data header", {no_data_header}, "missing parquet data page header");
  PageSpec v2_no_header;
  v2_no_header.type = 3;
  v2_no_header.omit_sub_header = true;
  add("no v2 header", {v2_no_header}, "missing parquet data page v2 header");
  PageSpec negative_count = data_v1({"a"});
  negative_count.num_values = -1;
  add("negative v1 count", {negative_count}, "invalid parquet data page value count");
  PageSpec v2 = data_v1({"a"});
  v2.type = 3;
  PageSpec v2_negative = v2;
  v2_negative.num_values = -3;
  add("negative v2 count", {v2_negative}, "invalid parquet data page v2 value count");
  PageSpec v2_levels = v2;
  // The payload is only 5 bytes long, so 100 bytes of levels cannot fit.
  v2_levels.def_length = 100;
  add("v2 level lengths", {v2_levels}, "invalid parquet data page v2 level lengths", 0, true);
  PageSpec v2_size = v2;
  v2_size.def_length = 2;
  v2_size.payload = "\x02\x01" + v2.payload;
  // The levels alone take 2 bytes, so a total of 1 would leave a negative size for the values.
  v2_size.uncompressed_size = 1;
  add("v2 uncompressed size", {v2_size}, "invalid parquet data page v2 uncompressed size", 0, true);
  PageSpec index_page = data_v1({"a"});
  index_page.type = 1;
  add("index page", {index_page}, "unsupported parquet page type: 1");
  PageSpec zstd = data_v1({"a"});
  add("zstd", {zstd}, "unsupported parquet codec: 6", 6);
  PageSpec short_values = data_v1({"abc"});
  // The length prefix still says 3, but only two bytes follow it.
  short_values.payload.pop_back();
  add("plain value cut", {short_values}, "truncated parquet plain byte array payload");
  PageSpec bad_snappy = data_v1({"abc"});
  bad_snappy.payload = std::string("\x09\x00a\x01\x00", 5);
  add("snappy copy at offset 0", {bad_snappy}, "invalid snappy copy offset", 1);
  PageSpec cut_gzip = data_v1({"abc"});
  cut_gzip.payload = gzip_bytes(cut_gzip.payload);
  cut_gzip.payload.resize(cut_gzip.payload.size() / 2);
  add("gzip cut", {cut_gzip}, "gzip inflate failed", 2);
  PageSpec bomb = data_v1({"a"});
  bomb.payload = gzip_bytes(std::string(64 << 20, '\0'));  // 64 MiB of zeros, ~64 KiB compressed
  bomb.uncompressed_size = 1000;
  add("gzip bomb", {bomb}, "gzip output is too large", 2);
  PageSpec v1_levels = data_v1({"a"});
  // Level data in a v1 page starts with its byte length: 50 is announced and 2 are there. The
  // column must be optional, or no levels would be expected.
  v1_levels.payload = le32(50) + "\x02\x01";
  add("v1 level payload cut", {v1_levels}, "truncated parquet level payload", 0, true);

  // Built without add, which cannot set a chunk count that differs from a positive page count.
  FileSpec overfull;
  overfull.pages = {data_v1({"a", "b", "c"})};
  overfull.num_values = 2;  // the page claims more values than its chunk
  cases.push_back({"page beyond chunk", overfull, "invalid parquet data page value count"});
  PageSpec overfull_v2 = data_v1({"a", "b", "c"});
  overfull_v2.type = 3;
  FileSpec overfull2;
  overfull2.pages = {overfull_v2};
  overfull2.num_values = 2;
  cases.push_back({"v2 page beyond chunk", overfull2, "invalid parquet data page v2 value count"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read(c.spec);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(ParquetPages, ChunkLevelChecks) {
  FileSpec mismatch;
  mismatch.pages = {data_v1({"a"})};
  // The schema still says type 6, so the two descriptions of the column disagree.
  mismatch.chunk_type = 1;
  expect_error(mismatch, "parquet column type mismatch for field: text in " + path_);

  FileSpec nowhere;
  nowhere.pages = {data_v1({"a"})};
  // The other two offsets are absent by default, which leaves no place to start.
  nowhere.data_offset = -1;
  expect_error(nowhere, "invalid parquet column start offset for field: text in " + path_ +
                            " (data=-1, dict=-1, file=-1)");

  FileSpec no_values;
  no_values.pages = {data_v1({"a"})};
  // A chunk without values is a success with no records, even though a page is present.
  no_values.num_values = 0;
  const auto r = read(no_values);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.records.empty());

  FileSpec dbl;
  dbl.pages = {data_v1({"a"})};
  dbl.extra_double_field = true;
  expect_error(dbl, "failed to parse parquet metadata: " + path_);
}

TEST(ParquetGzip, OutputCapWithoutAnExpectedSize) {
  const std::string raw(300000, 'z');
  const std::string packed = gzip_bytes(raw);
  std::string out, err;
  const auto* in = reinterpret_cast<const uint8_t*>(packed.data());
  ASSERT_TRUE(gunzip_page(in, packed.size(), 0, 1 << 20, out, err)) << err;
  EXPECT_EQ(out, raw);
  // The same input inflates to 300000 bytes, so a cap of 100000 must fail instead of returning a
  // shortened result.
  EXPECT_FALSE(gunzip_page(in, packed.size(), 0, 100000, out, err));
  EXPECT_EQ(err, "gzip output is too large");
  // Exactly at the cap is still complete.
  ASSERT_TRUE(gunzip_page(in, packed.size(), 0, raw.size(), out, err)) << err;
  EXPECT_EQ(out.size(), raw.size());
  // An expected size larger than deflate could ever produce does not size the buffer.
  ASSERT_TRUE(gunzip_page(in, packed.size(), 0x7FFFFFFF, 1u << 30, out, err)) << err;
  EXPECT_EQ(out, raw);
  // The buffer must not be reserved from the claimed size, which a damaged header could set to
  // anything.
  EXPECT_LT(out.capacity(), 1u << 30);
  EXPECT_FALSE(decompress_parquet_page(2, reinterpret_cast<const uint8_t*>("not gzip"), 8, 0, out, err));
  EXPECT_EQ(err, "gzip inflate failed");
}

TEST(ParquetGzip, OnlyTheFirstMemberIsRead) {
  // Gzip allows members to be joined. Bytes after the first member are neither decoded nor
  // reported as an error.
  const std::string two = gzip_bytes("first") + gzip_bytes("second");
  std::string out, err;
  ASSERT_TRUE(decompress_parquet_page(2, reinterpret_cast<const uint8_t*>(two.data()), two.size(),
                                      0, out, err)) << err;
  EXPECT_EQ(out, "first");
}

}  // namespace
}  // namespace quillmere
