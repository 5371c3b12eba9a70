/*
 * Checks the path from a file to text records: the ending selects a format, a line reader or
 * document parser takes the bytes apart, and the values of one named field, or whole text
 * documents, go to a callback. A typical test writes a fixture into a ScratchDir, runs one read,
 * and compares the records, the bool result and the error text. Records are delivered before the
 * read has finished, so a failed read may already have handed some over, and several tests pin
 * down which ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/records/input_format.h"
#include "inputs/records/line_readers.h"
#include "inputs/records/text_records.h"
#include "inputs/records/xz_reader.h"
#include "inputs_test_support.h"

namespace quillmere {
namespace {

using testing_support::Collected;
using testing_support::gzip_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;
using testing_support::xz_bytes;
using Records = std::vector<std::string>;

// Endings are compared with case and include the dot, so a.JSONL and a bare jsonl are unknown. A
// lone .gz is unknown too, as it does not tell what the compressed data holds.
TEST(TextRecordsFormat, IsChosenByTheFirstMatchingEnding) {
  const std::vector<std::pair<std::string, InputFormat>> cases = {
      {"a.jsonl.gz", InputFormat::jsonl_gz},   {"a.ndjson.gz", InputFormat::jsonl_gz},
      {"a.json.gz", InputFormat::json_gz},     {"a.jsonl.xz", InputFormat::jsonl_xz},
      {"a.ndjson.xz", InputFormat::jsonl_xz},  {"a.json.xz", InputFormat::json_xz},
      {"dir/a.jsonl", InputFormat::jsonl},     {"a.ndjson", InputFormat::jsonl},
      {"a.json", InputFormat::json},           {"a.parquet", InputFormat::parquet},
      {"C:\\data\\a.jsonl", InputFormat::jsonl}, {"a.JSONL", InputFormat::unknown},
      {"a.txt", InputFormat::txt},             {"a.gz", InputFormat::unknown},
      {"a.txt.gz", InputFormat::txt_gz},       {"a.txt.xz", InputFormat::txt_xz},
      {"jsonl", InputFormat::unknown},         {"", InputFormat::unknown},
  };
  for (const auto& [path, format] : cases) {
    EXPECT_EQ(detect_input_format(path), format) << path;
  }
}

// Every line reader, as a named function of a path.
struct ReaderCase {
  const char* name;
  std::function<bool(const std::string&, const LineCallback&)> read;
  std::function<std::string(const std::string&)> encode;
  // Tells which carriage returns before a line end are dropped: for a\r\r\n the result is a when
  // true and a\r when false.
  bool strips_every_cr;
};

using PlainReader = bool (*)(const std::string&, const LineCallback&);

// The order matters, since the gzip test takes its reader by index 1. The casts pick the
// two-argument signature, which a std::function could not settle by itself for an overloaded name.
std::vector<ReaderCase> all_readers() {
  return {
      {"plain", static_cast<PlainReader>(read_text_lines), [](const std::string& s) { return s; },
       false},
      {"gzip", static_cast<PlainReader>(read_gz_lines), gzip_bytes, true},
      {"xz", static_cast<PlainReader>(read_xz_lines), xz_bytes, false},
  };
}

// Collects what a reader delivers and stores its result in ok. Each line is copied because a
// string_view does not own its bytes. Lines received before a failure are returned as well.
std::vector<std::string> lines_of(const ReaderCase& reader, const std::string& path, bool& ok) {
  std::vector<std::string> lines;
  ok = reader.read(path, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// A newline ends a line rather than starting another, so a\nb\n is two lines and an empty file has
// none. The last line counts without a newline, and in x\n\r the lone carriage return forms a
// second line that is empty after trimming.
TEST(TextRecordsLineReaders, SplitLinesAndTrimCarriageReturns) {
  ScratchDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> one_cr;    // plain and xz
    std::vector<std::string> every_cr;  // gzip
  };
  const std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}, {"a", "b"}},
      {"a\nb", {"a", "b"}, {"a", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b"}, {"a", "b"}},
      {"\n\n", {"", ""}, {"", ""}},
      {"", {}, {}},
      {"x\n\r", {"x", ""}, {"x", ""}},
  };
  for (const auto& reader : all_readers()) {
    for (const auto& c : cases) {
      const std::string path = dir.file(std::string("lines.") + reader.name);
      write_bytes(path, reader.encode(c.content));
      bool ok = false;
      const auto lines = lines_of(reader, path, ok);
      EXPECT_TRUE(ok) << reader.name << " " << testing::PrintToString(c.content);
      EXPECT_EQ(lines, reader.strips_every_cr ? c.every_cr : c.one_cr)
          << reader.name << " " << testing::PrintToString(c.content);
    }
  }
}

TEST(TextRecordsLineReaders, DeliverLinesLongerThanOneMebibyteWhole) {
  ScratchDir dir;
  // The length is 17 bytes past three mebibytes, so a reader with a buffer of one mebibyte has to
  // join several pieces. The carriage return after the first long line must still be trimmed once
  // they are joined.
  const std::string big(3 * 1048576 + 17, 'x');
  const std::string content = "short\n" + big + "\r\n" + big + "y";
  for (const auto& reader : all_readers()) {
    const std::string path = dir.file(std::string("long.") + reader.name);
    write_bytes(path, reader.encode(content));
    bool ok = false;
    const auto lines = lines_of(reader, path, ok);
    EXPECT_TRUE(ok) << reader.name;
    ASSERT_EQ(lines.size(), 3u) << reader.name;
    EXPECT_EQ(lines[0], "short");
    EXPECT_EQ(lines[1], big) << reader.name;
    EXPECT_EQ(lines[2], big + "y") << reader.name;
  }
}

TEST(TextRecordsLineReaders, FailOnMissingFilesAndDirectories) {
  ScratchDir dir;
  for (const auto& reader : all_readers()) {
    bool ok = true;
    lines_of(reader, dir.file("missing"), ok);
    EXPECT_FALSE(ok) << reader.name;
    // On Linux a directory can be opened for reading and fails only when it is read, so a check at
    // open time alone would miss this case.
    lines_of(reader, dir.path(), ok);
    EXPECT_FALSE(ok) << reader.name << " on a directory";
  }
}

TEST(TextRecordsLineReaders, GzipReadsSeveralMembersAndPlainData) {
  ScratchDir dir;
  const std::string path = dir.file("multi.gz");
  // The first member stops inside a word: tw and o must join to two, because a member boundary is
  // not a line boundary.
  write_bytes(path, gzip_bytes("one\ntw") + gzip_bytes("o\nthree\n"));
  bool ok = false;
  EXPECT_EQ(lines_of(all_readers()[1], path, ok), (Records{"one", "two", "three"}));
  EXPECT_TRUE(ok);

  write_bytes(path, "not compressed\r\n");
  EXPECT_EQ(lines_of(all_readers()[1], path, ok), (Records{"not compressed"}));
  EXPECT_TRUE(ok);
}

// Damage helpers: the same complete file cut short or with a byte changed.
std::string truncated(const std::string& bytes, size_t drop) {
  // drop must not exceed the size, as the unsigned subtraction would wrap and substr would return
  // the whole string.
  return bytes.substr(0, bytes.size() - drop);
}
std::string with_byte_flipped(std::string bytes, size_t pos) {
  // XOR with a nonzero mask always changes the byte. The parameter is a copy, so the caller's
  // complete file stays intact for the other cases.
  bytes[pos] = static_cast<char>(bytes[pos] ^ 0x55);
  return bytes;
}

// Record i stands on line i + 1 and carries its own number, which lets a test check the order by
// index.
std::string numbered_jsonl(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "{\"text\": \"record " + std::to_string(i) + "\"}\n";
  return s;
}

TEST(TextRecordsDamaged, CompressedFilesThatAreCutOrCorruptFail) {
  ScratchDir dir;
  const std::string jsonl = numbered_jsonl(2000);
  const std::string gz = gzip_bytes(jsonl);
  const std::string xz = xz_bytes(jsonl);
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // A gzip member ends in eight bytes, the CRC followed by the length. Dropping 4 therefore
  // removes the length, and flipping the byte at size - 6 damages the CRC while the compressed
  // data stays good. Dropping 10 from the second member also takes two bytes of its data. An xz
  // stream ends in a 12-byte footer, so dropping 3 cuts only that. Zero bytes are no xz stream,
  // hence the failure for the empty file.
  const std::vector<Case> cases = {
      {"cut_trailer.jsonl.gz", truncated(gz, 4), "failed to read gz lines: "},
      {"cut_middle.jsonl.gz", gz.substr(0, gz.size() / 2), "failed to read gz lines: "},
      {"corrupt.jsonl.gz", with_byte_flipped(gz, gz.size() / 2), "failed to read gz lines: "},
      {"bad_crc.jsonl.gz", with_byte_flipped(gz, gz.size() - 6), "failed to read gz lines: "},
      {"cut_second_member.jsonl.gz", gz + truncated(gz, 10), "failed to read gz lines: "},
      {"cut_footer.jsonl.xz", truncated(xz, 3), "failed to read xz lines: "},
      {"cut_middle.jsonl.xz", xz.substr(0, xz.size() / 2), "failed to read xz lines: "},
      {"corrupt.jsonl.xz", with_byte_flipped(xz, xz.size() / 2), "failed to read xz lines: "},
      {"empty.jsonl.xz", "", "failed to read xz lines: "},
      {"cut.json.gz", truncated(gz, 4), "failed to read json stream: "},
      {"cut.json.xz", truncated(xz, 3), "failed to read json stream: "},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    write_bytes(path, c.bytes);
    Collected got;
    std::string err;
    EXPECT_FALSE(for_each_text_record(path, "text", got.callback(), err)) << c.name;
    EXPECT_EQ(err, c.message + path) << c.name;
    // A cut file delivers an undamaged prefix of the records. (Corrupt data
    // can reach the callback before the stream's check value exposes it.)
    if (c.name.find("cut") == std::string::npos) continue;
    // The index wraps at 2000 because cut_second_member.jsonl.gz holds the same records twice:
    // position 2003 must be record 3 again. A torn last line delivered as a shortened record would
    // fail here too.
    for (size_t i = 0; i < got.records.size(); ++i) {
      ASSERT_EQ(got.records[i], "record " + std::to_string(i % 2000)) << c.name;
    }
  }
}

TEST(TextRecordsDamaged, CompleteCompressedFilesDeliverEveryRecord) {
  ScratchDir dir;
  const std::string part1 = numbered_jsonl(3);
  const std::string part2 = "{\"text\": \"tail\"}\r\n";
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Splitting the data into members or streams must not change the result. The padding case puts
  // four zero bytes between two streams, since xz allows padding in multiples of four.
  const std::vector<Case> cases = {
      {"one.jsonl.gz", gzip_bytes(part1 + part2)},
      {"members.jsonl.gz", gzip_bytes(part1) + gzip_bytes(part2)},
      {"one.jsonl.xz", xz_bytes(part1 + part2)},
      // Concatenated streams, as `xz` itself writes and reads them.
      {"streams.jsonl.xz", xz_bytes(part1) + xz_bytes(part2)},
      {"padded.jsonl.xz", xz_bytes(part1) + std::string(4, '\0') + xz_bytes(part2)},
      {"streams.ndjson.xz", xz_bytes(part1) + xz_bytes(part2)},
  };
  const Records expected = {"record 0", "record 1", "record 2", "tail"};
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    write_bytes(path, c.bytes);
    Collected got;
    std::string err;
    EXPECT_TRUE(for_each_text_record(path, "text", got.callback(), err)) << c.name << ": " << err;
    EXPECT_EQ(got.records, expected) << c.name;
  }
}

TEST(TextRecordsXz, DecoderReportsTheEndOfTheData) {
  const std::string text = "hello\nworld";
  std::string out;
  auto collect = [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  };
  {
    std::istringstream in(xz_bytes(text) + xz_bytes("!"));
    EXPECT_TRUE(decode_xz_stream(in, collect));
    EXPECT_EQ(out, text + "!");
  }
  out.clear();
  {
    // Four bytes would be a valid padding length, but these are not zero, so the data after the
    // complete stream is an error. The content of out is not checked, as the good stream may have
    // been decoded already.
    std::istringstream in(xz_bytes(text) + "junk");
    EXPECT_FALSE(decode_xz_stream(in, collect));
  }
  out.clear();
  {
    std::istringstream in("not xz at all");
    EXPECT_FALSE(decode_xz_stream(in, collect));
    EXPECT_EQ(out, "");
  }
}

TEST(TextRecordsXz, ReadFileAllReturnsTheWholeContent) {
  ScratchDir dir;
  const std::string content(200000, 'q');
  write_bytes(dir.file("a.xz"), xz_bytes(content));
  std::string out = "stale";
  ASSERT_TRUE(read_xz_file_all(dir.file("a.xz"), out));
  EXPECT_EQ(out, content);
  EXPECT_FALSE(read_xz_file_all(dir.file("missing.xz"), out));
}

struct RecordsCase {
  std::string name;
  std::string content;
  Records expected;
};

TEST(TextRecordsDispatch, DeliversTheFieldOfEveryRecordInFileOrder) {
  ScratchDir dir;
  // Of these seven lines only the first and last yield a record: the others are blank, lack the
  // field, hold an empty value or a number, or are not JSON. None of them makes the read fail.
  const std::string mixed =
      "{\"text\": \"a\"}\n\n{\"other\": \"x\"}\n{\"text\": \"\"}\n{\"text\": 5}\n"
      "not json\n{\"text\": \"b\"}\n";
  // The .json cases cover both the line scan and the document parse that follows when no line gave
  // a record. In spread.json the parse skips the nested array, the number 42 and the object
  // without the field, delivers both values of the repeated key, and accepts the trailing comma.
  // In object.json it stops at the closing brace.
  const std::vector<RecordsCase> cases = {
      {"mixed.jsonl", mixed, {"a", "b"}},
      {"mixed.ndjson", mixed, {"a", "b"}},
      {"data.log", mixed, {"a", "b"}},  // an unknown ending is read as JSON Lines
      {"data.JSONL", mixed, {"a", "b"}},
      {"lines.json", "{\"text\": \"a\"}\n{\"text\": \"b\"}\n", {"a", "b"}},
      // Pretty-printed, but each field sits on one line with its value.
      {"pretty.json", "[\n  {\n    \"text\": \"a\",\n    \"n\": 1\n  },\n  {\"text\": \"b\"}\n]\n",
       {"a", "b"}},
      // One line holding the whole array: the line scan finds the first record
      // and the document is not read again.
      {"oneline.json", "[{\"text\": \"a\"}, {\"text\": \"b\"}]", {"a"}},
      // No line yields a record: read as one document.
      {"spread.json",
       "[\n{\"text\":\n\"a\"},\n[\"nested\", {\"text\":\n\"no\"}],\n42,\n{\"n\": 1},\n"
       "{\"text\":\n\"b\", \"text\":\n\"c\"},\n]",
       {"a", "b", "c"}},
      {"object.json", "{\"text\":\n\"only\"} trailing text is not read", {"only"}},
      {"blank.json", " \n\t\n", {}},
      {"empty.json", "", {}},
      {"empty_array.json", "[\n]", {}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    write_bytes(path, c.content);
    Collected got;
    std::string err;
    EXPECT_TRUE(for_each_text_record(path, "text", got.callback(), err)) << c.name << ": " << err;
    EXPECT_EQ(got.records, c.expected) << c.name;
  }
}

TEST(TextRecordsDispatch, ReadsCompressedDocuments) {
  ScratchDir dir;
  // Key and value stand on different lines, so the line scan finds nothing and the document parse
  // has to work on compressed data as well.
  const std::string doc = "[\n{\"text\":\n\"a\"},\n{\"text\":\n\"b\"}\n]";
  write_bytes(dir.file("doc.json.gz"), gzip_bytes(doc));
  write_bytes(dir.file("doc.json.xz"), xz_bytes(doc));
  for (const char* name : {"doc.json.gz", "doc.json.xz"}) {
    Collected got;
    std::string err;
    EXPECT_TRUE(for_each_text_record(dir.file(name), "text", got.callback(), err)) << err;
    EXPECT_EQ(got.records, (Records{"a", "b"})) << name;
  }
}

TEST(TextRecordsDispatch, ReportsUnreadableAndMalformedFiles) {
  ScratchDir dir;
  write_bytes(dir.file("number.json"), "42\n");
  write_bytes(dir.file("unclosed.json"), "[\n{\"text\":\n\"a\"},\n{\"text\":\n\"b\"");
  write_bytes(dir.file("missing_comma.json"), "[\n{\"text\":\n\"a\"}\n{\"text\":\n\"b\"}]");
  struct Case {
    std::string name;
    std::string message;
    Records delivered;
  };
  // An unknown ending such as missing.log reports an unsupported format, although data.log above
  // is read as JSON Lines when it exists. Parse failures can come after delivery has begun:
  // unclosed.json hands over a and b before the missing end shows, while missing_comma.json stops
  // where the second object begins.
  const std::vector<Case> cases = {
      {"missing.jsonl", "failed to read text lines: ", {}},
      {"missing.ndjson", "failed to read text lines: ", {}},
      {"missing.jsonl.gz", "failed to read gz lines: ", {}},
      {"missing.jsonl.xz", "failed to read xz lines: ", {}},
      {"missing.json", "failed to read json stream: ", {}},
      {"missing.json.xz", "failed to read json stream: ", {}},
      {"missing.log", "unsupported input format: ", {}},
      {"missing.txt", "failed to read text file: ", {}},
      {"missing.txt.gz", "failed to read text file: ", {}},
      {"missing.txt.xz", "failed to read text file: ", {}},
      {"number.json", "failed to parse json document: ", {}},
      {"unclosed.json", "failed to parse json document: ", {"a", "b"}},
      {"missing_comma.json", "failed to parse json document: ", {"a"}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    Collected got;
    std::string err;
    EXPECT_FALSE(for_each_text_record(path, "text", got.callback(), err)) << c.name;
    EXPECT_EQ(err, c.message + path) << c.name;
    EXPECT_EQ(got.records, c.delivered) << c.name;
  }
}

TEST(TextRecordsDispatch, UsesTheNamedField) {
  ScratchDir dir;
  write_bytes(dir.file("a.jsonl"), "{\"text\": \"t\", \"body\": \"b1\"}\n{\"body\": \"b2\"}\n");
  Collected got;
  std::string err;
  ASSERT_TRUE(for_each_text_record(dir.file("a.jsonl"), "body", got.callback(), err));
  EXPECT_EQ(got.records, (Records{"b1", "b2"}));
}

// Throwing at the second of five records shows both that the first arrived and that nothing is
// delivered afterwards, since seen stays at 2. The exception must also leave through the
// decompression loops and not be turned into a false result.
TEST(TextRecordsDispatch, ACallbackExceptionEndsTheFileAndPassesThrough) {
  ScratchDir dir;
  const std::string jsonl = numbered_jsonl(5);
  write_bytes(dir.file("a.jsonl"), jsonl);
  write_bytes(dir.file("a.jsonl.gz"), gzip_bytes(jsonl));
  write_bytes(dir.file("a.jsonl.xz"), xz_bytes(jsonl));
  for (const char* name : {"a.jsonl", "a.jsonl.gz", "a.jsonl.xz"}) {
    int seen = 0;
    std::string err;
    EXPECT_THROW(for_each_text_record(
                     dir.file(name), "text",
                     [&](const std::string&) {
                       if (++seen == 2) throw std::runtime_error("stop");
                     },
                     err),
                 std::runtime_error)
        << name;
    EXPECT_EQ(seen, 2) << name;
  }
}

TEST(TextRecordsInLines, CountsDeliveredRecordsAndReturnsTheReadersResult) {
  const std::vector<std::string> lines = {"{\"text\": \"a\"}", "", "{\"text\": \"\"}",
                                          "{\"text\": \"b\"}"};
  for (bool reader_result : {true, false}) {
    Collected got;
    // Starts at a wrong value, so adding to it instead of setting it would give 101.
    uint64_t count = 99;
    RecordStats stats;
    // The reader here is a lambda over a fixed list, so its result can be chosen freely. A false
    // result is passed on, but the records already delivered and their count remain.
    const bool ok = for_each_text_record_in_lines(
        [&](const LineCallback& on_line) {
          for (const auto& l : lines) on_line(l);
          return reader_result;
        },
        "text", got.callback(), count, stats);
    EXPECT_EQ(ok, reader_result);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(got.records, (Records{"a", "b"}));
    EXPECT_EQ(stats.bad_records, 0u);
  }
}

// Lines that are not JSON objects are counted and named by line number;
// objects without the field, blank lines and empty values are not damage.
TEST(TextRecordsInLines, CountsLinesThatAreNotJsonObjects) {
  const std::vector<std::string> lines = {
      "{\"text\": \"a\"}",          // 1 record
      "not json at all",             // 2 bad
      "{\"id\": 7}",                 // 3 object without the field
      "   ",                         // 4 blank
      "{\"text\": \"cut off",        // 5 bad: torn
      "{\"text\": 5}",               // 6 object, field not a string
      "[1, 2]",                      // 7 bad: not an object
      "{\"id\": 1} trailing",        // 8 bad
      "{\"text\": \"b\"} trailing",  // 9 record: the tolerant scan finds it
      "{\"id\" 1}",                 // 10 bad: no colon
  };
  Collected got;
  uint64_t count = 0;
  RecordStats stats;
  ASSERT_TRUE(for_each_text_record_in_lines(
      [&](const LineCallback& on_line) {
        for (const auto& l : lines) on_line(l);
        return true;
      },
      "text", got.callback(), count, stats));
  EXPECT_EQ(got.records, (Records{"a", "b"}));
  EXPECT_EQ(stats.bad_records, 5u);
  EXPECT_EQ(stats.first_bad_lines, (std::vector<uint64_t>{2, 5, 7}));
  EXPECT_EQ(describe_bad_records(stats, "x.jsonl"),
            "5 lines that are not JSON objects (first at lines 2, 5, 7): x.jsonl");
}

// A .json file may spread one document over many lines, so lines that are no objects on their own
// are normal there and are not counted. The name c has no ending and is treated as JSON Lines, so
// its noise line counts.
TEST(TextRecords, BadLinesOfJsonLinesFilesAreCountedButNotThoseOfJsonFiles) {
  ScratchDir dir;
  const std::string body = "{\"text\": \"a\"}\nnoise\n{\"text\": \"b\"}\n";
  for (const auto& [name, expected] :
       std::vector<std::pair<std::string, uint64_t>>{{"c.jsonl", 1}, {"c.json", 0}, {"c", 1}}) {
    const std::string path = dir.file(name);
    write_bytes(path, body);
    Collected got;
    RecordStats stats;
    std::string err;
    ASSERT_TRUE(for_each_text_record(path, "text", InputLimits(), got.callback(), stats, err))
        << name << ": " << err;
    EXPECT_EQ(got.records, (Records{"a", "b"})) << name;
    EXPECT_EQ(stats.bad_records, expected) << name;
  }
}

// source and local_path differ, so an error text shows which of the two it was built from; the
// failure test below expects local_path.
InputSource local_input(const std::string& path) {
  InputSource input;
  input.source = "named:" + path;
  input.local_path = path;
  return input;
}

TEST(TextRecordsPrescan, CountsTheKeptRecordsOfEveryInput) {
  ScratchDir dir;
  write_bytes(dir.file("a.jsonl"), "{\"text\": \"one\"}\n{\"text\": \"\"}\n{\"text\": \"three\"}\n");
  write_bytes(dir.file("b.jsonl.gz"), gzip_bytes("{\"text\": \"x\"}\n{\"text\": \"four\"}\n"));
  const std::vector<InputSource> inputs = {local_input(dir.file("a.jsonl")),
                                           local_input(dir.file("b.jsonl.gz"))};
  struct Case {
    std::function<bool(const std::string&)> keep;
    uint64_t total;
  };
  // The inputs hold one, an empty value and three, then x and four. Without a filter that makes 4,
  // and a length of at least 4 keeps three and four, so 2.
  const std::vector<Case> cases = {
      {nullptr, 4},  // every non-empty record
      {[](const std::string& t) { return t.size() >= 4; }, 2},
      {[](const std::string&) { return false; }, 0},
  };
  for (const Case& c : cases) {
    uint64_t total = 99;
    std::string err;
    EXPECT_TRUE(count_input_records(inputs, "text", InputLimits(), 1000, c.keep, total, err))
        << err;
    EXPECT_EQ(total, c.total);
  }
}

TEST(TextRecordsPrescan, StopsAtTheFirstInputThatCannotBeRead) {
  ScratchDir dir;
  write_bytes(dir.file("good.jsonl"), "{\"text\": \"one\"}\n");
  // The gzip header takes the first 10 bytes, so 12 leave two bytes of compressed data, too few
  // for a record.
  write_bytes(dir.file("cut.jsonl.gz"), gzip_bytes("{\"text\": \"one\"}\n").substr(0, 12));
  uint64_t total = 0;
  std::string err;
  EXPECT_FALSE(count_input_records(
      {local_input(dir.file("good.jsonl")), local_input(dir.file("cut.jsonl.gz"))}, "text",
      InputLimits(), 1000, nullptr, total, err));
  EXPECT_EQ(err, "failed to read gz lines: " + dir.file("cut.jsonl.gz"));

  // An exception from the filter fails the scan with its text.
  err.clear();
  // This differs from for_each_text_record, which lets an exception from its callback reach the
  // caller.
  EXPECT_FALSE(count_input_records({local_input(dir.file("good.jsonl"))}, "text", InputLimits(),
                                   1000,
                                   [](const std::string&) -> bool {
                                     throw std::runtime_error("filter broke");
                                   },
                                   total, err));
  EXPECT_EQ(err, "filter broke");
}

TEST(TextRecordsPlainText, AFileIsOneDocumentOrIsCutAtTheSeparator) {
  ScratchDir dir;
  // Bytes as they are: line endings, tabs, leading and trailing blanks.
  const std::string text = " first line\r\nsecond\tline\n\n==\nthird==\n\n==\n\n==\nlast ";
  write_bytes(dir.file("a.txt"), text);
  write_bytes(dir.file("a.txt.gz"), gzip_bytes(text));
  write_bytes(dir.file("a.txt.xz"), xz_bytes(text));
  for (const char* name : {"a.txt", "a.txt.gz", "a.txt.xz"}) {
    Collected whole;
    std::string err;
    InputLimits limits;
    EXPECT_TRUE(for_each_text_record(dir.file(name), "ignored", limits, whole.callback(), err))
        << err;
    EXPECT_EQ(whole.records, Records{text}) << name;
    Collected cut;
    // The separator must match in full, newlines included: the == after third has no newline
    // before it and stays in the document. A match removes exactly its four bytes, so the newline
    // in front of it remains at the end of the document.
    limits.text_separator = "\n==\n";
    EXPECT_TRUE(for_each_text_record(dir.file(name), "ignored", limits, cut.callback(), err)) << err;
    EXPECT_EQ(cut.records,
              (Records{" first line\r\nsecond\tline\n", "third==\n", "last "}))
        << name;  // the empty document between two separators is skipped
  }
  // A separator that straddles read blocks is still found.
  const std::string big = std::string((1 << 20) - 2, 'a') + "<>" + "b";
  write_bytes(dir.file("big.txt"), big);
  InputLimits limits;
  limits.text_separator = "<>";
  Collected got;
  std::string err;
  EXPECT_TRUE(for_each_text_record(dir.file("big.txt"), "text", limits, got.callback(), err));
  EXPECT_EQ(got.records, (Records{std::string((1 << 20) - 2, 'a'), "b"}));
  // A document over the record limit fails the file after the ones before it.
  write_bytes(dir.file("long.txt"), "ok|" + std::string(3000, 'x') + "|ok");
  // The document of 3000 bytes breaks the limit of 1000. Documents are numbered from 1, so it is
  // document 2, and the ok behind it is not delivered because the read stops there.
  limits.text_separator = "|";
  limits.max_record_bytes = 1000;
  Collected partial;
  EXPECT_FALSE(for_each_text_record(dir.file("long.txt"), "text", limits, partial.callback(), err));
  EXPECT_EQ(err, "document 2 exceeds the record limit of 1000 bytes (max_record_mb): " +
                     dir.file("long.txt"));
  EXPECT_EQ(partial.records, Records{"ok"});
}

}  // namespace
}  // namespace quillmere
