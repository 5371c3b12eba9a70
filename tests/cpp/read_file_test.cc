#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/read_file.h"
#include "test_util.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;
using testing_support::write_bytes;

TEST(ReadWholeFile, ReadsEveryByteWithinTheLimit) {
  ScratchDir dir;
  std::string bytes(200000, '\0');  // more than one read block, with NULs
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_bytes(dir.file("data"), bytes);
  write_bytes(dir.file("empty"), "");
  struct Case {
    std::string name;
    uint64_t max_bytes;
    ReadFileStatus status;
    std::string content;
  };
  const Case cases[] = {
      {"data", 0, ReadFileStatus::ok, bytes},                 // 0 = no limit
      {"data", bytes.size(), ReadFileStatus::ok, bytes},      // exactly at the limit
      {"data", bytes.size() - 1, ReadFileStatus::too_large, ""},
      {"empty", 1, ReadFileStatus::ok, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(read_whole_file(dir.file(c.name), c.max_bytes, out), c.status) << c.max_bytes;
    if (c.status == ReadFileStatus::ok) {
      EXPECT_EQ(out, c.content);
    }
  }
}

TEST(ReadWholeFile, FailureKeepsTheCauseInErrno) {
  ScratchDir dir;
  std::string out;
  errno = 0;
  EXPECT_EQ(read_whole_file(dir.file("missing"), 0, out), ReadFileStatus::failed);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(read_whole_file(dir.path(), 0, out), ReadFileStatus::failed);  // opens, cannot read
  EXPECT_EQ(errno, EISDIR);
  // The tokenize side's form: an empty string for every failure.
  EXPECT_EQ(tokenize::read_file_all(dir.path()), "");
  EXPECT_EQ(tokenize::read_file_all(dir.file("missing")), "");
}

TEST(ReadWholeFile, LimitAppliesWhereTheSizeIsUnknown) {
  // A FIFO has no size to check up front: the limit stops the read itself.
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { write_bytes(fifo, std::string(100, 'x')); });
  std::string out;
  EXPECT_EQ(read_whole_file(fifo, 99, out), ReadFileStatus::too_large);
  writer.join();
}

}  // namespace
}  // namespace quillmere
