// Outputs survive failed writes: the previous file stays byte for byte and no
// temporary file is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "test_util.h"
#include "tokenize/meta_json.h"
#include "train/trainer_outputs.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;

// A full disk for the length of a scope: no file may grow past `bytes`
// (RLIMIT_FSIZE binds root too, unlike permissions). Writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Saves the limit and the signal disposition before changing either, so the destructor can put
  // both back. SIGXFSZ is ignored before the limit drops, because its default action would kill
  // the process on the first oversized write.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit moves. An unprivileged process may raise it again up to the hard limit,
    // but could not undo a lowered hard limit.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse: the limit goes first, so the old signal disposition is not
  // back in force while the small limit still applies.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// Lists one directory level, names only. The iteration order of a directory is unspecified, so the
// names are sorted to make comparison with a fixed list possible.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kOld = "{\"previous\":\"good file\"}";

TEST(AtomicFileTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<bool(const FileSink&)> produce;
    rlim_t size_limit;  // 0: none
  };
  const std::string big(64 * 1024, 'x');
  // The first producer writes some bytes successfully and then returns false, so a false return
  // alone must count as a failed write. The other two offer 64 KiB against a far smaller limit.
  const Case cases[] = {
      {"producer gives up midway",
       [](const FileSink& sink) { return sink("{\"new\":") && false; }, 0},
      {"disk full after 4 KiB", [&](const FileSink& sink) { return sink(big); }, 4096},
      {"disk full on the first byte", [&](const FileSink& sink) { return sink(big); }, 1},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.file("out.json");
    write_bytes(path, kOld);
    FileReplace result;
    // The limit lives only as long as the replacement. The checks below run after it is lifted,
    // since reporting a failure may itself write to a file.
    if (c.size_limit != 0) {
      FileSizeLimit full(c.size_limit);
      result = replace_file_with(path, c.produce);
    } else {
      result = replace_file_with(path, c.produce);
    }
    EXPECT_EQ(result, FileReplace::write_failed) << c.name;
    EXPECT_EQ(read_bytes(path), kOld) << c.name;
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"out.json"}) << c.name;
  }
}

TEST(AtomicFileTest, SuccessReplacesContentAndKeepsMode) {
  ScratchDir dir;
  const std::string path = dir.file("out.json");
  write_bytes(path, kOld);
  // 0640 differs from the usual modes of a fresh file, such as 0644 or 0600, so finding it
  // afterwards shows that the old mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(replace_file(path, "new"), FileReplace::ok);
  EXPECT_EQ(read_bytes(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"out.json"});
}

TEST(AtomicFileTest, SymbolicLinkIsFollowed) {
  ScratchDir dir;
  write_bytes(dir.file("real.json"), kOld);
  // The link text is relative, so it resolves against the directory of the link and not the
  // working directory of the test.
  fs::create_symlink("real.json", dir.file("link.json"));
  ASSERT_EQ(replace_file(dir.file("link.json"), "new"), FileReplace::ok);
  // Renaming a new file over the link itself would leave a regular file here and the old content
  // in real.json; both checks together exclude that.
  EXPECT_TRUE(fs::is_symlink(dir.file("link.json")));
  EXPECT_EQ(read_bytes(dir.file("real.json")), "new");
}

// A device is written through, never replaced by a regular file.
TEST(AtomicFileTest, DeviceTargetIsWrittenThrough) {
  // On Linux /dev/full refuses written data with ENOSPC while /dev/null accepts it, which gives
  // one failing and one succeeding device.
  EXPECT_EQ(replace_file("/dev/full", "x"), FileReplace::write_failed);
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_EQ(replace_file("/dev/null", "x"), FileReplace::ok);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(AtomicFileTest, MissingDirectoryIsAnOpenFailure) {
  ScratchDir dir;
  EXPECT_EQ(replace_file(dir.file("no/such/out.json"), "x"), FileReplace::open_failed);
  // The missing parents must not be created along the way.
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

// Every file the trainer and the tokenize run keep, written onto a full disk.
TEST(AtomicFileTest, OutputWritersKeepPreviousFilesOnFullDisk) {
  // 300 entries in each list push the vocabulary and merges outputs well past the 1024-byte limit
  // used below; shorter lists might fit and the writes would succeed.
  TrainArtifacts artifacts;
  for (int i = 0; i < 300; ++i) artifacts.vocab.push_back("token_" + std::to_string(i));
  for (int i = 0; i < 300; ++i) artifacts.merges.push_back("tok en_" + std::to_string(i));
  artifacts.scores.assign(artifacts.vocab.size(), -1.0);
  artifacts.has_merges = true;

  struct Case {
    const char* name;
    std::function<bool(const std::string& path, std::string& err)> write;
    std::string message_prefix;  // empty: the writer has no message
  };
  const auto train_writer = [&](TrainerKind kind) {
    // The kind is copied because it is a parameter that is gone once the outer lambda returns,
    // while the artifacts outlive the whole table.
    return [&artifacts, kind](const std::string& path, std::string& err) {
      Config config;
      config.trainer = kind;
      config.output_json = path;
      // Extra outputs are switched off so that the directory check below can expect a single name.
      config.write_vocab = false;
      config.write_merges = false;
      return write_trained_tokenizer(config, artifacts, err);
    };
  };
  const Case cases[] = {
      {"byte-level tokenizer.json", train_writer(TrainerKind::byte_bpe),
       "failed to write tokenizer.json: "},
      {"bpe tokenizer.json", train_writer(TrainerKind::bpe),
       "failed to flush tokenizer.json: "},
      {"unigram tokenizer.json", train_writer(TrainerKind::unigram),
       "failed to flush tokenizer.json: "},
      {"vocab.json",
       [&](const std::string& path, std::string&) { return write_vocab_json(path, artifacts.vocab); },
       ""},
      {"merges.txt",
       [&](const std::string& path, std::string&) {
         return write_merges_txt(path, artifacts.merges);
       },
       ""},
      {"meta.json",
       [&](const std::string& path, std::string& err) {
         std::vector<std::string> inputs(200, "corpus/part.jsonl");
         return tokenize::write_meta_json(path, tokenize::Args(), "", "", inputs, 300, "uint16",
                                          0, -1, tokenize::PartResult(),
                                          {{"train_000000.bin", 2}}, 0, err);
       },
       "failed to flush meta.json: "},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.file("kept");
    write_bytes(path, kOld);
    std::string err;
    bool ok;
    {
      FileSizeLimit full(1024);
      ok = c.write(path, err);
    }
    EXPECT_FALSE(ok) << c.name;
    // The expected text is the prefix, the path and the system's wording for EFBIG.
    if (!c.message_prefix.empty()) {
      // A full disk (here a file size limit) is named as such.
      EXPECT_EQ(err, c.message_prefix + path + ": File too large") << c.name;
    }
    EXPECT_EQ(read_bytes(path), kOld) << c.name;
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kept"}) << c.name;
    // With room on the disk the same writer replaces the file.
    EXPECT_TRUE(c.write(path, err)) << c.name << ": " << err;
    // Success without the limit shows that the earlier failure came from the limit and not from
    // the arguments of the case.
    EXPECT_NE(read_bytes(path), kOld) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
