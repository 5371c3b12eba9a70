// Replacing a file only once its new content is complete.
//
// Outputs that users keep (tokenizer.json, vocab.json, merges.txt,
// meta.json) are written to a temporary file beside the target, flushed to
// stable storage and renamed over the target in one step. A failure at any
// point (a full disk, a write error, a producer that gives up) leaves the
// previous file byte for byte as it was and removes the temporary file; a
// crash can at worst leave a stray temporary file, never a cut target.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

enum class FileReplace {
  ok,
  open_failed,   // the temporary file could not be created (missing directory, no permission)
  write_failed,  // created, but the bytes did not all reach the disk, or the rename failed
};

// Hands bytes to the temporary file; false when they could not be written.
using FileSink = std::function<bool(std::string_view bytes)>;

// Writes what `produce` hands to its sink, then replaces `path` with it.
// `produce` returns false to abandon the file (write_failed; the target is
// untouched). The temporary file is "<path>.tmp-<pid>-<n>" in the target's
// directory, created exclusively with mode 0666 less the umask, or with the
// mode of the file it replaces. A symbolic link at `path` is followed: the
// file it points to is replaced. A target that exists but is no regular file
// (a device such as /dev/full, a pipe) is opened and written through
// instead, never replaced; a directory fails as open_failed. Parent
// directories are not created. On failure errno holds the failing call's
// reason (0 when `produce` gave up without one).
// Safe to call from several threads for different paths.
FileReplace replace_file_with(const std::string& path,
                              const std::function<bool(const FileSink&)>& produce);

// replace_file_with for content already in memory.
FileReplace replace_file(const std::string& path, std::string_view content);

// replace_file with the messages of the outputs users keep: false with
// "failed to write " + `what` + ": " + `path` when the temporary file cannot
// be created, "failed to flush " + `what` + ": " + `path` when the bytes did
// not all reach the disk; both followed by the system's reason when there
// is one (": No space left on device").
bool replace_output_file(const std::string& path, std::string_view content,
                         std::string_view what, std::string& err);

}  // namespace quillmere
