/*
 * Table-driven checks of read_env_file: a row's bytes are written to a scratch file, parsed, and
 * the whole map is compared, so an unexpected extra key fails as surely as a wrong value. Rows set
 * a rule beside its near miss, such as matched against mismatched quotes. A separate test pins
 * that a path which cannot be read as a file yields an empty map.
 */
#include "common/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;
using testing_support::write_bytes;

struct EnvCase {
  const char* name;
  std::string content;
  EnvMap expected;
};

TEST(EnvFile, ReadsTheDocumentedSyntax) {
  const std::vector<EnvCase> cases = {
      {"last key wins, quotes and spaces removed",
       "DATA_PATH=/a\nDATA_PATH  =  \"/b c\"   \n",
       {{"DATA_PATH", "/b c"}}},
      {"further equals belong to the value", "A=b=c\n", {{"A", "b=c"}}},
      {"empty key", "=x\n", {{"", "x"}}},
      {"export prefix and inline comments are literal", "export KEY=1\nKEY=1 # note\n",
       {{"export KEY", "1"}, {"KEY", "1 # note"}}},
      {"single quote char stays", "Q=\"\n", {{"Q", "\""}}},
      {"mismatched quotes stay", "Q=\"x'\n", {{"Q", "\"x'"}}},
      {"single quotes keep inner spaces", "S=' spaced '\n", {{"S", " spaced "}}},
      {"bom on first line is dropped", "\xEF\xBB\xBFK=v\n", {{"K", "v"}}},
      {"bom on a later line stays", "A=1\n\xEF\xBB\xBFK=v\n", {{"A", "1"}, {"\xEF\xBB\xBFK", "v"}}},
      {"crlf, comments, blank and equals-less lines", "# c\r\n\r\n  A = 1\r\nnoequals\r\nB=2",
       {{"A", "1"}, {"B", "2"}}},
      {"one trailing CR only; tabs trimmed", "\tT=\tv\t\r\n", {{"T", "v"}}},
      {"high bytes are not white space", "K=\xC2\xA0v\xC2\xA0\n", {{"K", "\xC2\xA0v\xC2\xA0"}}},
      {"empty quoted value", "E=\"\"\n", {{"E", ""}}},
  };
  ScratchDir dir;
  for (const EnvCase& c : cases) {
    // Rows share one path, so a write has to replace the previous row's bytes; leftovers would
    // surface as extra keys in the exact comparison.
    const std::string path = dir.file(".env");
    write_bytes(path, c.content);
    EXPECT_EQ(read_env_file(path), c.expected) << c.name;
  }
}

TEST(EnvFile, MissingFileOrDirectoryGivesEmptyMap) {
  ScratchDir dir;
  EXPECT_TRUE(read_env_file(dir.file("absent.env")).empty());
  // The path exists here but is a directory, which must look the same to the caller as an absent
  // file.
  EXPECT_TRUE(read_env_file(dir.path()).empty());
}

}  // namespace
}  // namespace quillmere
