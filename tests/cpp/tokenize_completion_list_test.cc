/*
 * Checks the list of finished input files that lets a tokenize run resume. A run builds a
 * signature from its settings; init_completion_records then loads the list if the signatures match
 * or starts it anew, and append_completion_record adds a line per finished file. On the next run
 * completion_is_reusable looks a file up by path, size and time, and plan_resume weighs the
 * recorded token counts against what the shards hold. The tests compare exact bytes and messages,
 * so a change of format or wording shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inputs/sources/input_source.h"
#include "inputs/sources/input_url.h"
#include "test_util.h"
#include "tokenize/completion_list.h"

namespace quillmere::tokenize::detail {
namespace {

namespace fs = std::filesystem;
using quillmere::testing_support::read_bytes;
using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

// The source doubles as the local path, and the id is the normalized path, the same form that keys
// the completion map. Size and time are made up by the caller; no file of that name has to exist.
FileTask task_for(const std::string& source, uint64_t size, int64_t mtime) {
  FileTask t;
  t.source = source;
  t.local_path = source;
  t.id = normalize_path_for_compare(source);
  t.size = size;
  t.mtime = mtime;
  return t;
}

PartResult result_of(uint64_t docs, uint64_t skipped, uint64_t tokens) {
  PartResult r;
  r.docs = docs;
  r.skipped = skipped;
  r.tokens = tokens;
  return r;
}

// gtest builds a new fixture for each test, so no list carries over.
// AFreshListHasTwoLinesThenOneLinePerFile does not make the cache subdirectory itself, which
// leaves that to init_completion_records.
class TokenizeCompletionTest : public ::testing::Test {
 protected:
  std::string list_path() const { return dir_.path() + "/cache/completed.list"; }
  ScratchDir dir_;
  std::mutex list_mutex_;
};

TEST_F(TokenizeCompletionTest, SignatureListsTheFieldsInOrder) {
  // The same s gains one setting at a time, so each expected string is the one before plus one
  // field. The three optional settings are left out while off instead of being written as 0, so
  // runs that do not use them keep their signature. add_special_tokens goes in before
  // encoding_rules, the other two after it.
  PartSignature s;
  s.fingerprint = "/t.json|10|99";
  s.text_field = "body";
  s.min_chars = 2;
  s.max_chars = 0;
  s.bos_id = -1;
  s.eos_id = 0;
  s.dtype_bytes = 4;
  EXPECT_EQ(make_run_signature(s),
            "tokenizer_fingerprint=/t.json|10|99;text_field=body;min_chars=2;max_chars=0;"
            "bos_id=-1;eos_id=0;dtype_bytes=4;encoding_rules=3");
  // Framing by the post-processor changes the ids, so a list written
  // without it is not reused with it.
  s.add_special_tokens = true;
  EXPECT_EQ(make_run_signature(s),
            "tokenizer_fingerprint=/t.json|10|99;text_field=body;min_chars=2;max_chars=0;"
            "bos_id=-1;eos_id=0;dtype_bytes=4;add_special_tokens=1;encoding_rules=3");
  // A bare ByteLevel is read as the whitespace-run cut again: its lists from
  // the releases that read it as the regex cut are not resumed.
  s.bare_byte_level = true;
  EXPECT_EQ(make_run_signature(s),
            "tokenizer_fingerprint=/t.json|10|99;text_field=body;min_chars=2;max_chars=0;"
            "bos_id=-1;eos_id=0;dtype_bytes=4;add_special_tokens=1;encoding_rules=3;"
            "bare_byte_level=whitespace_runs");
  // Megatron output cuts shards elsewhere and writes other index files: an
  // output is never resumed in the other format.
  s.output_format = OutputFormat::kMegatron;
  EXPECT_EQ(make_run_signature(s),
            "tokenizer_fingerprint=/t.json|10|99;text_field=body;min_chars=2;max_chars=0;"
            "bos_id=-1;eos_id=0;dtype_bytes=4;add_special_tokens=1;encoding_rules=3;"
            "bare_byte_level=whitespace_runs;output_format=megatron");
}

TEST_F(TokenizeCompletionTest, AListWrittenUnderTheEarlierEncodingRulesIsNotResumed) {
  // Some files give other ids under today's rules than when the list was
  // written; resuming would put both kinds of ids in one output.
  PartSignature s;
  s.fingerprint = "/t.json|10|99";
  s.text_field = "text";
  s.dtype_bytes = 2;
  const std::string current = make_run_signature(s);
  // With the optional settings off, encoding_rules is the last field, so cutting there removes
  // nothing else. The loop then tries a list with no rules field and one with an older number.
  const std::string before_rules = current.substr(0, current.rfind(";encoding_rules="));
  // If the field were not found, rfind would give npos and substr the whole string; the loop would
  // then test a matching signature.
  ASSERT_NE(before_rules, current);
  for (const std::string& earlier : {before_rules, before_rules + ";encoding_rules=2"}) {
    // The record line is well formed, so an empty map afterwards can come only from the signature.
    write_bytes(list_path(), "signature=" + earlier +
                                 "\n# path size mtime docs skipped tokens\n\"f.jsonl\"\t10\t5\t1\t0\t4\n");
    CompletionMap map;
    std::string err;
    ASSERT_TRUE(init_completion_records(list_path(), current, true, map, err)) << err;
    EXPECT_TRUE(map.empty()) << earlier;
    // rfind with position 0 is a prefix test: the old signature line has been replaced by the
    // current one.
    EXPECT_EQ(read_bytes(list_path()).rfind("signature=" + current + "\n", 0), 0u);
  }
}

TEST_F(TokenizeCompletionTest, FingerprintUsesAbsolutePathSizeAndTime) {
  const std::string path = dir_.file("tok.json");
  write_bytes(path, "12345");
  uint64_t size = 0;
  int64_t mtime = 0;
  // The time is whatever the file system gave the new file, so it is read back here; the size is
  // the 5 bytes just written.
  ASSERT_TRUE(stat_input_file(path, size, mtime));
  EXPECT_EQ(make_tokenizer_fingerprint(path), path + "|5|" + std::to_string(mtime));
  EXPECT_EQ(make_tokenizer_fingerprint(dir_.file("missing.json")), "");
}

TEST_F(TokenizeCompletionTest, AFreshListHasTwoLinesThenOneLinePerFile) {
  CompletionMap map;
  std::string err;
  ASSERT_TRUE(init_completion_records(list_path(), "sig", true, map, err)) << err;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(read_bytes(list_path()), "signature=sig\n" + std::string(kListHeader) + "\n");

  // The value after the result is the stream end, the total number of ids in the output once this
  // file is done: 30 here, then 30 + 40 = 70 for the next file. It is written after the file's own
  // token count, followed by truncated documents, truncated code points and bad records.
  ASSERT_TRUE(append_completion_record(list_path(), task_for("b.jsonl", 10, -5),
                                       result_of(2, 1, 30), 30, list_mutex_, err));
  PartResult cut = result_of(3, 0, 40);
  cut.truncated_docs = 1;
  cut.truncated_code_points = 9;
  cut.records.bad_records = 4;
  // A path with quotes and a backslash shows the escaping: both get a backslash in front inside
  // the quoted field, and reading the list back below must undo it.
  ASSERT_TRUE(append_completion_record(list_path(), task_for("a \"q\" \\x.jsonl", 11, 7), cut,
                                       70, list_mutex_, err));
  EXPECT_EQ(read_bytes(list_path()),
            "signature=sig\n" + std::string(kListHeader) + "\n"
            "\"b.jsonl\"\t10\t-5\t2\t1\t30\t30\t0\t0\t0\n"
            "\"a \\\"q\\\" \\\\x.jsonl\"\t11\t7\t3\t0\t40\t70\t1\t9\t4\n");

  // Reading with the same signature keeps the records, so the values checked below have gone
  // through the file and back.
  ASSERT_TRUE(init_completion_records(list_path(), "sig", true, map, err));
  ASSERT_EQ(map.size(), 2u);
  PartResult r;
  ASSERT_TRUE(completion_is_reusable(task_for("a \"q\" \\x.jsonl", 11, 7), map, r));
  EXPECT_EQ(r.docs, 3u);
  EXPECT_EQ(r.tokens, 40u);
  EXPECT_EQ(r.truncated_docs, 1u);
  EXPECT_EQ(r.truncated_code_points, 9u);
  EXPECT_EQ(r.records.bad_records, 4u);
  EXPECT_TRUE(r.reused);
  EXPECT_EQ(map.at(normalize_path_for_compare("a \"q\" \\x.jsonl")).stream_end, 70u);
  ASSERT_TRUE(completion_is_reusable(task_for("b.jsonl", 10, -5), map, r));
  EXPECT_EQ(r.skipped, 1u);
}

TEST_F(TokenizeCompletionTest, ChangedFilesAreNotReusable) {
  CompletionMap map;
  // The leading values are size 10 and time 5; each lookup below that fails changes just one of
  // size, time or path.
  map["f.jsonl"] = CompletionRecord{10, 5, 1, 2, 3};
  PartResult r = result_of(9, 9, 9);
  EXPECT_FALSE(completion_is_reusable(task_for("f.jsonl", 11, 5), map, r));
  EXPECT_FALSE(completion_is_reusable(task_for("f.jsonl", 10, 6), map, r));
  EXPECT_FALSE(completion_is_reusable(task_for("g.jsonl", 10, 5), map, r));
  // A failed lookup leaves the caller's result as it was: the 9 set above is still there, not the
  // record's count.
  EXPECT_EQ(r.docs, 9u);
  EXPECT_FALSE(r.reused);
  EXPECT_TRUE(completion_is_reusable(task_for("file://f.jsonl", 10, 5), map, r));
}

TEST_F(TokenizeCompletionTest, ReadingSkipsBadLinesAndKeepsTheLastOfEachFile) {
  // Two files survive. "a" keeps its later line, 6 tokens, despite the carriage return, and "e"
  // passes with a negative time and an unreadable seventh field. The rest is dropped: "b" has five
  // fields, "c" a letter for a number, "d" a negative size, and the last line no closing quote.
  write_bytes(list_path(),
              "signature=sig\n# path size mtime docs skipped tokens\n"
              "\"a\"\t1\t2\t3\t4\t5\n"
              "\"a\"\t1\t2\t3\t4\t6\r\n"
              "\"b\"\t1\t2\t3\t4\n"
              "\"c\"\t1\t2\tx\t4\t5\n"
              "\"d\"\t-1\t2\t3\t4\t5\n"
              "\"e\"\t1\t-2\t3\t4\t5\textra\n"
              "# comment\n\n\"unterminated\t1\t2\t3\t4\t5\n");
  CompletionMap map;
  std::string err;
  ASSERT_TRUE(init_completion_records(list_path(), "sig", true, map, err));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").tokens, 6u);
  EXPECT_EQ(map.at("e").mtime, -2);
}

TEST_F(TokenizeCompletionTest, MismatchOrResumeOffRewritesTheList) {
  const std::string old_list =
      "signature=sig\n" + std::string(kListHeader) + "\n\"a\"\t1\t2\t3\t4\t5\n";
  struct Case {
    // The whole content of the list file, not just its first line.
    std::string first_line_list;
    bool resume;
  };
  // Resume switched off, another signature, a signature line ending in a carriage return, and an
  // empty file all end in a bare header. The signature is compared exactly, so "sig\r" is not
  // "sig", although record lines may end that way.
  const Case cases[] = {
      {old_list, false},
      {"signature=other\n\"a\"\t1\t2\t3\t4\t5\n", true},
      {"signature=sig\r\n\"a\"\t1\t2\t3\t4\t5\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    write_bytes(list_path(), c.first_line_list);
    CompletionMap map;
    std::string err;
    ASSERT_TRUE(init_completion_records(list_path(), "sig", c.resume, map, err)) << err;
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(read_bytes(list_path()), "signature=sig\n" + std::string(kListHeader) + "\n");
  }
}

TEST_F(TokenizeCompletionTest, FailuresNameTheirPath) {
  // A regular file stands where a parent directory is needed, so creating the cache directory
  // fails with the system's "Not a directory".
  const std::string blocker = dir_.file("blocker");
  write_bytes(blocker, "file, not a directory");
  CompletionMap map;
  std::string err;
  EXPECT_FALSE(init_completion_records(blocker + "/cache/completed.list", "s", true, map, err));
  EXPECT_EQ(err, "failed to create completion dir: " + blocker + "/cache: Not a directory");
  err.clear();
  // A directory in place of the list file makes opening it for writing fail. Resume is off in the
  // first call, so the message comes from starting the list and not from reading it.
  fs::create_directories(dir_.file("adir"));
  EXPECT_FALSE(init_completion_records(dir_.file("adir"), "s", false, map, err));
  EXPECT_EQ(err, "failed to initialize completion list: " + dir_.file("adir") + ": Is a directory");
  err.clear();
  EXPECT_FALSE(append_completion_record(dir_.file("adir"), task_for("a", 1, 1), result_of(1, 1, 1),
                                        1, list_mutex_, err));
  EXPECT_EQ(err, "failed to append completion list: " + dir_.file("adir") + ": Is a directory");
}

TEST_F(TokenizeCompletionTest, LinesMayCarryTheStreamEndAndCutCounts) {
  // Lines grew over time: six fields, then nine with the stream end and cut counts, then ten with
  // bad records. Fields a line lacks read as absent or 0. "torn" has nine readable fields but no
  // line feed, so its last number could be the front part of a longer one.
  write_bytes(list_path(),
              "signature=sig\n# path size mtime docs skipped tokens\n"
              "\"old\"\t1\t2\t3\t4\t5\n"
              "\"new\"\t1\t2\t3\t4\t6\t11\t7\t8\n"
              "\"newer\"\t1\t2\t3\t4\t6\t11\t7\t8\t5\n"
              "\"torn\"\t1\t2\t3\t4\t7\t18\t0\t0");
  CompletionMap map;
  std::string err;
  ASSERT_TRUE(init_completion_records(list_path(), "sig", true, map, err));
  ASSERT_EQ(map.size(), 3u);  // a last line without its line feed is a torn append
  EXPECT_FALSE(map.at("old").has_stream_end);
  EXPECT_EQ(map.at("old").truncated_docs, 0u);
  EXPECT_TRUE(map.at("new").has_stream_end);
  EXPECT_EQ(map.at("new").stream_end, 11u);
  EXPECT_EQ(map.at("new").truncated_docs, 7u);
  EXPECT_EQ(map.at("new").truncated_code_points, 8u);
  EXPECT_EQ(map.at("new").bad_records, 0u);
  EXPECT_EQ(map.at("newer").bad_records, 5u);
}

// A negative stream_end stands for a line in the older format, which has none; the docs and
// skipped counts keep their defaults.
CompletionRecord record(uint64_t size, int64_t mtime, uint64_t tokens, int64_t stream_end) {
  CompletionRecord r;
  r.size = size;
  r.mtime = mtime;
  r.tokens = tokens;
  r.has_stream_end = stream_end >= 0;
  r.stream_end = stream_end >= 0 ? static_cast<uint64_t>(stream_end) : 0;
  return r;
}

TEST_F(TokenizeCompletionTest, PlanResumeFindsWhereTheStreamContinues) {
  const std::vector<FileTask> tasks = {task_for("a", 10, 1), task_for("b", 20, 2),
                                       task_for("c", 30, 3)};
  const std::string again = ". Rerun with --no-resume (or resume=False) to start over.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CompletionRecord>> records;
    // How many ids the shards on disk hold, which may include part of a file that was not
    // finished.
    uint64_t shard_tokens;
    bool ok;
    uint64_t stream_end;  // when ok
    std::string err;      // when not ok
  };
  // The recorded counts are summed and held against the stream end and the shards. Killed
  // mid-file: "a" ended at 5 and the shards hold 9, so the stream continues at 5 and the 4 ids
  // after it are dropped. Extra ids are accepted only where the last record has a stream end: 15
  // against 12 passes, but an old line with 5 against 6 does not. In the last case 5 + 1 + 1 = 7
  // agrees with the shards, so the missing inputs alone cause the failure, and of "y" and "z" the
  // message names "y".
  const Case cases[] = {
      {"clean stop", {{"a", record(10, 1, 5, 5)}, {"b", record(20, 2, 7, 12)}}, 12, true, 12, ""},
      {"killed mid-file", {{"a", record(10, 1, 5, 5)}}, 9, true, 5, ""},
      {"old list, clean stop", {{"a", record(10, 1, 5, -1)}, {"b", record(20, 2, 7, -1)}}, 12,
       true, 12, ""},
      {"old lines then new ones", {{"a", record(10, 1, 5, -1)}, {"b", record(20, 2, 7, 12)}}, 15,
       true, 12, ""},
      {"old list, ids beyond it",
       {{"a", record(10, 1, 5, -1)}},
       6,
       false,
       0,
       "resume state mismatch: completed.list tokens=5, existing shards tokens=6. Please run "
       "with --no-resume or clean output dir."},
      {"shards shorter than the list",
       {{"a", record(10, 1, 5, 5)}},
       4,
       false,
       0,
       "resume state mismatch: completed.list tokens=5, existing shards tokens=4. Please run "
       "with --no-resume or clean output dir."},
      {"counts disagree with the stream end",
       {{"a", record(10, 1, 5, 5)}, {"b", record(20, 2, 7, 13)}},
       13,
       false,
       0,
       "resume state mismatch: completed.list tokens=12, recorded stream end=13. Please run "
       "with --no-resume or clean output dir."},
      {"size changed",
       {{"a", record(10, 1, 5, 5)}, {"b", record(21, 2, 7, 12)}},
       12,
       false,
       0,
       "completed input file changed since it was tokenized: b" + again},
      {"time changed",
       {{"a", record(10, 9, 5, 5)}},
       5,
       false,
       0,
       "completed input file changed since it was tokenized: a" + again},
      {"recorded file gone",
       {{"a", record(10, 1, 5, 5)}, {"z", record(1, 1, 1, 6)}, {"y", record(1, 1, 1, 7)}},
       7,
       false,
       0,
       "completed input file is no longer among the inputs: y" + again},
  };
  for (const Case& c : cases) {
    CompletionMap map;
    for (const auto& [key, value] : c.records) map[key] = value;
    // No case expects 999, so a success that forgets to set the stream end is caught.
    uint64_t stream_end = 999;
    std::string err;
    EXPECT_EQ(plan_resume(tasks, map, c.shard_tokens, stream_end, err), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(stream_end, c.stream_end) << c.name;
    } else {
      EXPECT_EQ(err, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmere::tokenize::detail
