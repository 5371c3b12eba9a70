/*
 * Checks that ensure_private_dir creates a directory, or accepts an existing one, only when no
 * other account can write to it or owns it. Each test builds its case in a fresh ScratchDir, calls
 * the function and compares the result, and on refusal the exact message, which ends with the path
 * as the caller gave it. Symlinks get cases of their own, because both the link and its target can
 * decide the answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "inputs/sources/private_dir.h"
#include "test_util.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;
using testing_support::write_bytes;

// Follows symlinks, since it uses stat. The 07777 mask drops the file type bits but keeps setuid,
// setgid and sticky, so a stray special bit would fail a comparison with 0700 as well.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Another account to hand files to; only root can give files away.
constexpr uid_t kOtherUser = 65534;

TEST(PrivateDirTest, CreatesOwnerOnlyDirectoryWhateverTheUmask) {
  ScratchDir dir;
  // With a umask of 0 the kernel removes no bits, so 0700 can only come from the function itself.
  // The old mask goes back before the first ASSERT, which would leave the test early and skip the
  // restoration.
  const mode_t old_mask = ::umask(0);
  const std::string path = dir.file("cache");
  std::string err;
  const bool ok = ensure_private_dir(path, err);
  ::umask(old_mask);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_TRUE(ensure_private_dir(path, err)) << err;  // a second call accepts its own directory
}

TEST(PrivateDirTest, AcceptsOwnDirectoryThatOthersCannotWrite) {
  ScratchDir dir;
  const std::string path = dir.file("cache");
  // mkdir filters its mode through the umask (077 would turn 0755 into 0700), so the chmod sets
  // the exact bits.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ::chmod(path.c_str(), 0755);
  std::string err;
  EXPECT_TRUE(ensure_private_dir(path, err)) << err;
  EXPECT_EQ(mode_of(path), 0755u);  // left as the owner made it
}

TEST(PrivateDirTest, RefusesDirectoriesOthersCanWrite) {
  ScratchDir dir;
  // Write permission for group and others, for group alone, for others alone, and for all with the
  // sticky bit, which does not excuse it. The names use the decimal value, so 0777 gives
  // "cache511".
  for (const mode_t mode : {0777, 0770, 0702, 01777}) {
    const std::string path = dir.file("cache" + std::to_string(mode));
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    std::string err;
    EXPECT_FALSE(ensure_private_dir(path, err)) << mode;
    EXPECT_EQ(err, "refusing remote cache dir writable by other users: " + path);
  }
}

TEST(PrivateDirTest, RefusesFilesAndMissingParents) {
  ScratchDir dir;
  const std::string file = dir.file("plain");
  write_bytes(file, "x");
  std::string err;
  EXPECT_FALSE(ensure_private_dir(file, err));
  EXPECT_EQ(err, "remote cache dir is not a directory: " + file);
  const std::string orphan = dir.file("missing/cache");
  EXPECT_FALSE(ensure_private_dir(orphan, err));
  EXPECT_EQ(err, "failed to create remote cache dir: " + orphan);
  // The target is never created. The link itself exists, so the answer is "not a directory" and
  // not "failed to create".
  const std::string dangling = dir.file("dangling");
  std::filesystem::create_directory_symlink(dir.file("nowhere"), dangling);
  EXPECT_FALSE(ensure_private_dir(dangling, err));
  EXPECT_EQ(err, "remote cache dir is not a directory: " + dangling);
}

TEST(PrivateDirTest, FollowsOwnSymlinkToOwnDirectory) {
  ScratchDir dir;
  const std::string target = dir.file("real");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const std::string link = dir.file("link");
  std::filesystem::create_directory_symlink(target, link);
  std::string err;
  EXPECT_TRUE(ensure_private_dir(link, err)) << err;
  // Only the target's mode changes, yet the same link is now refused: the write check looks
  // through the link while the message names the link.
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  EXPECT_FALSE(ensure_private_dir(link, err));
  EXPECT_EQ(err, "refusing remote cache dir writable by other users: " + link);
}

TEST(PrivateDirTest, RefusesWhatAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ScratchDir dir;
  const std::string foreign = dir.file("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  std::string err;
  EXPECT_FALSE(ensure_private_dir(foreign, err));
  EXPECT_EQ(err, "refusing remote cache dir owned by another user: " + foreign);

  // A link that another user planted, even to a directory of our own.
  const std::string own = dir.file("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  const std::string planted = dir.file("planted");
  std::filesystem::create_directory_symlink(own, planted);
  // lchown changes the link itself; chown would follow it and give away the target, which has to
  // stay ours for this case.
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(ensure_private_dir(planted, err));
  EXPECT_EQ(err, "refusing remote cache dir owned by another user: " + planted);
}

}  // namespace
}  // namespace quillmere
