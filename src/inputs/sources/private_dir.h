// Owner-only directories for caches that live in shared places such as the
// system temporary directory.
//
// A cache file there is trusted without any check of its content, so on a
// machine with several users the directory holding it must be one that no
// other user could have created first or can write into: otherwise another
// user could plant a file under a predictable cache name.
#pragma once

#include <string>

namespace quillmere {

// Creates `path` (its parent must exist) with mode 0700, or accepts it when it
// already exists as a directory owned by the effective user that neither its
// group nor other users can write to. A symbolic link is followed only when
// it belongs to the effective user too. Messages, each followed by the path:
// "failed to create remote cache dir: ", "remote cache dir is not a
// directory: ", "refusing remote cache dir owned by another user: ",
// "refusing remote cache dir writable by other users: ".
bool ensure_private_dir(const std::string& path, std::string& err);

}  // namespace quillmere
