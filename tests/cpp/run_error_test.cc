/*
 * Pins how the text of a failure message alone decides the error kind, using a table of messages
 * and the kind expected for each. Rewording a message elsewhere can therefore change its kind.
 */
#include "common/run_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(RunError, KindsFromTheRunsOwnMessages) {
  struct Case {
    std::string reason;
    RunErrorKind kind;
  };
  // Shared opening words do not decide: "failed to read" leads to tokenizer_file or to input
  // depending on what follows. The template message counts as tokenizer_file through the reason
  // nested in it, so looking at the start alone is not enough. Text that fits no kind, the empty
  // string included, is other.
  const std::vector<Case> cases = {
      {"failed to read tokenizer file: /x/tokenizer.json", RunErrorKind::tokenizer_file},
      {"unsupported model type: Foo", RunErrorKind::tokenizer_file},
      {"invalid BPE merge 1 (\"H\" \"e\"): \"He\" is not in the vocabulary",
       RunErrorKind::tokenizer_file},
      {"eos token not found in tokenizer: <|endoftext|>", RunErrorKind::tokenizer_file},
      {"failed to read template: failed to read tokenizer file: t.json",
       RunErrorKind::tokenizer_file},
      {"No files matched input settings.", RunErrorKind::input},
      {"input does not exist: /data/missing.jsonl", RunErrorKind::input},
      {"failed to read xz lines: /data/a.jsonl.xz", RunErrorKind::input},
      {"unsupported input format: a.bin", RunErrorKind::input},
      {"no text records found from inputs", RunErrorKind::input},
      {"record at line 3 exceeds the record limit of 1 MiB (max_record_mb): a.jsonl",
       RunErrorKind::limit},
      {"download exceeds the download limit of 1 GiB (max_download_gb): http://x",
       RunErrorKind::limit},
      {"too many threads: 100000 (at most 1024)", RunErrorKind::limit},
      {"failed to write shard: /out/shards/000.bin", RunErrorKind::other},
      {"", RunErrorKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_run_error(c.reason), c.kind) << c.reason;
  }
}

}  // namespace
}  // namespace quillmere
