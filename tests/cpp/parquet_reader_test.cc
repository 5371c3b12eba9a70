/*
 * Runs the reader over committed fixture files and compares the records with those pyarrow read
 * from the same files. Other tests check the error text for unsupported columns, codecs and
 * encodings, and for files whose footer is damaged. Table entries hold messages without the path,
 * which is appended when the comparison is made. The last test checks that an exception thrown by
 * the record callback reaches the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parquet_test_support.h"

namespace quillmere {
namespace {

using testing_support::fixture_path;
using testing_support::expected_records;
using testing_support::read_parquet;

// The requested field and the listed one are separate because several spellings can lead to the
// same column.
struct MatchCase {
  std::string file;
  std::string field;
  std::string expected;  // the field the expected records are listed under
};

// Every record the reader delivers must equal what pyarrow reads back.
TEST(ParquetReaderFixtures, DeliversExactlyWhatPyarrowReads) {
  std::vector<MatchCase> cases;
  // Three codecs, two encodings and two page versions give twelve files, with names such as
  // basic_snappy_dict_v1.
  for (const char* codec : {"none", "snappy", "gzip"}) {
    for (const char* enc : {"dict", "plain"}) {
      for (const char* v : {"v1", "v2"}) {
        cases.push_back({std::string("basic_") + codec + "_" + enc + "_" + v, "text", "text"});
      }
    }
  }
  for (const char* name : {"format_v1_0", "many_pages", "many_pages_v2", "required", "required_plain_v2",
                           "all_null", "empty", "unicode_snappy", "unicode_gzip",
                           "unicode_snappy_v2", "unicode_gzip_v2"}) {
    cases.push_back({name, "text", "text"});
  }
  cases.push_back({"nested", "text", "text"});
  cases.push_back({"nested", "meta.text", "meta.text"});
  // Empty path parts are ignored, so this spelling must find the same column as meta.text.
  cases.push_back({"nested", "meta..text.", "meta.text"});
  cases.push_back({"nested", "body", "body"});
  cases.push_back({"binary", "text", "text"});
  cases.push_back({"binary", "big", "big"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.field);
    const auto expected = expected_records(c.file, c.expected);
    const auto got = read_parquet(fixture_path(c.file + ".parquet"), c.field);
    ASSERT_TRUE(got.ok) << got.err;
    // Must be fatal: the loop below indexes both vectors by the expected size.
    ASSERT_EQ(got.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Stops at the first difference; one lost record would otherwise shift and report every
      // later one.
      ASSERT_EQ(got.records[i], expected[i]) << "record " << i;
    }
  }
}

TEST(ParquetReaderFixtures, FixturesExerciseWhatTheyClaim) {
  // Guards the fixtures themselves: nulls and empty strings are dropped, the
  // long values survive, and the nested field is not the top-level one.
  const auto basic = read_parquet(fixture_path("basic_snappy_dict_v1.parquet"), "text");
  ASSERT_TRUE(basic.ok) << basic.err;
  EXPECT_GT(basic.records.size(), 2000u);
  EXPECT_LT(basic.records.size(), 3000u);
  const auto unicode = read_parquet(fixture_path("unicode_gzip.parquet"), "text");
  ASSERT_TRUE(unicode.ok) << unicode.err;
  // Guards the index 9 used next.
  ASSERT_GT(unicode.records.size(), 9u);
  // A single value of 3,000,000 bytes has to come through gzip whole.
  EXPECT_EQ(unicode.records[9], std::string(3000000, 'y'));
  const auto outer = read_parquet(fixture_path("nested.parquet"), "text");
  ASSERT_TRUE(outer.ok) << outer.err;
  EXPECT_EQ(outer.records.front(), "outer 0");
  const auto inner = read_parquet(fixture_path("nested.parquet"), "meta.text");
  ASSERT_TRUE(inner.ok) << inner.err;
  EXPECT_EQ(inner.records.front(), "inner 1");  // row 0 has a null struct
  EXPECT_TRUE(read_parquet(fixture_path("all_null.parquet"), "text").records.empty());
}

// A message ending in " in " is completed with the file's path by the test; the others are
// compared as they stand.
struct ErrorCase {
  std::string file;
  std::string field;
  std::string message;  // without the trailing path
};

TEST(ParquetReaderFixtures, RejectsUnsupportedColumnsAndCodecs) {
  // The codec and encoding messages name only a number, because they come without a path. A group
  // such as tags is reported as not found, since only leaves can be chosen.
  const std::vector<ErrorCase> cases = {
      {"nested", "tags", "parquet text field not found: tags in "},
      {"nested", "tags.list.element",
       "repeated parquet field is not supported for text extraction: tags.list.element in "},
      {"nested", "element", "repeated parquet field is not supported for text extraction: element in "},
      {"nested", "missing", "parquet text field not found: missing in "},
      {"nested", "meta.missing", "parquet text field not found: meta.missing in "},
      {"basic_none_dict_v1", "id", "parquet field type is not BYTE_ARRAY for text extraction: id in "},
      {"zstd", "text", "unsupported parquet codec: 6"},
      {"lz4", "text", "unsupported parquet codec: 7"},
      {"brotli", "text", "unsupported parquet codec: 4"},
      {"delta_byte_array", "text", "unsupported parquet value encoding: 7"},
      {"delta_length_byte_array", "text", "unsupported parquet value encoding: 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.field);
    const std::string path = fixture_path(c.file + ".parquet");
    const auto got = read_parquet(path, c.field);
    EXPECT_FALSE(got.ok);
    // These failures must come before the first record is delivered.
    EXPECT_TRUE(got.records.empty());
    // The size test comes first because size() - 4 would wrap for a shorter message.
    const bool names_path = c.message.size() > 3 && c.message.compare(c.message.size() - 4, 4, " in ") == 0;
    EXPECT_EQ(got.err, names_path ? c.message + path : c.message);
  }
}

TEST(ParquetReaderFile, FileLevelMessagesNameThePath) {
  using testing_support::scratch_path;
  using testing_support::write_bytes;
  // A valid file is the base, so each damaged copy differs from it only in the footer bytes
  // changed below.
  const std::string real = testing_support::read_bytes(fixture_path("required.parquet"));
  const std::string path = scratch_path("file_level");
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::string bad_magic = real;
  // The last byte belongs to the closing "PAR1".
  bad_magic[bad_magic.size() - 1] = 'X';
  std::string long_meta = real;
  // The file ends with a 4-byte little-endian metadata length and the 4-byte magic. Setting the
  // three low bytes to FF makes the length at least 16,777,215.
  long_meta[long_meta.size() - 8] = '\xFF';
  long_meta[long_meta.size() - 7] = '\xFF';
  long_meta[long_meta.size() - 6] = '\xFF';
  // The replacement holds 10 bytes of metadata: a field header, eight bytes of double and a stop
  // byte, which matches the length 0x0a.
  std::string garbage_meta = real;
  // Metadata that is only a double field: cannot be skipped.
  garbage_meta = "PAR1" + std::string("\x17", 1) + std::string(8, '\0') + std::string(1, '\0') +
                 std::string("\x0a\x00\x00\x00", 4) + "PAR1";
  // Twelve bytes is the smallest size let through: two magics and a length. In such a file a
  // length of 5 would start the metadata at 12 - 8 - 5 = -1 and is refused. A length of 4 starts
  // at 0, so the opening magic itself is parsed as metadata and fails there.
  const std::vector<Case> cases = {
      {std::string(11, 'P'), "invalid parquet file: too small: "},
      {"PAR1" + std::string(4, '\0') + "PAR1", "failed to parse parquet metadata: "},
      {bad_magic, "invalid parquet magic in footer: "},
      {long_meta, "invalid parquet metadata length: "},
      {std::string("PAR1\x05\x00\x00\x00PAR1", 12), "invalid parquet metadata length: "},
      {std::string("PAR1\x04\x00\x00\x00PAR1", 12), "failed to parse parquet metadata: "},
      {garbage_meta, "failed to parse parquet metadata: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case replaces the file left by the one before.
    write_bytes(path, c.bytes);
    const auto got = read_parquet(path, "text");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.err, c.message + path);
  }
  // This path is never written, so opening it has to fail.
  const auto missing = read_parquet(path + ".missing", "text");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.err, "failed to open parquet file: " + path + ".missing");
  std::remove(path.c_str());
  // A directory opens on Linux but has no readable footer.
  const std::string dir = testing_support::parquet_fixture_dir();
  const auto directory = read_parquet(dir, "text");
  EXPECT_FALSE(directory.ok);
  EXPECT_EQ(directory.err, "failed to read parquet footer: " + dir);
}

TEST(ParquetReaderFile, RecordsBeforeACallbackExceptionStayDelivered) {
  std::vector<std::string> seen;
  std::string err;
  EXPECT_THROW(for_each_parquet_text_record(fixture_path("required.parquet"), "text",
                                            [&](const std::string& s) {
                                              seen.push_back(s);
                                              // Thrown after the push, so the third record counts
                                              // as seen. The reader must let the exception through
                                              // instead of turning it into an error return.
                                              if (seen.size() == 3) throw std::runtime_error("stop");
                                            },
                                            err),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "ccc"}));
}

}  // namespace
}  // namespace quillmere
