/*
 * Sorts a failure message into a kind by matching its wording against fixed phrases. The checks
 * run in order and the first match decides, so a broad phrase must come after the narrower ones it
 * would swallow. The phrases have to stay in step with the code that words the messages: a
 * reworded message no longer matches and ends up as other.
 */
#include "common/run_error.h"

namespace quillmere {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal and needs
// no length check.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (text.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

RunErrorKind classify_run_error(std::string_view reason) {
  // Limits first: a record over its limit is reported inside a reader's
  // message ("record at line 3 exceeds the record limit of ...").
  if (reason.find("exceeds the record limit") != std::string_view::npos ||
      reason.find("exceeds the page limit") != std::string_view::npos ||
      reason.find("exceeds the download limit") != std::string_view::npos ||
      starts_with_any(reason, {"too many threads: "})) {
    return RunErrorKind::limit;
  }
  // Must run before the tokenizer list, whose bare "unsupported " prefix would also match
  // "unsupported input format: " and give the wrong kind.
  if (starts_with_any(reason, {"unsupported input format: "})) return RunErrorKind::input;
  // Matching is by prefix and case-sensitive, so one of these phrases in the middle of a message
  // does not count. The trailing spaces and colons are part of the match.
  if (starts_with_any(reason, {"failed to read tokenizer file: ", "failed to parse tokenizer.json: ",
                               "failed to fingerprint tokenizer file: ", "unsupported ",
                               "invalid normalizer", "invalid pre_tokenizer",
                               "invalid post_processor", "invalid decoder", "invalid model",
                               "invalid BPE merge ", "invalid Unigram ", "invalid WordPiece ",
                               "invalid added_tokens: ", "invalid vocabulary entry ",
                               "invalid regex: ", "eos token not found in tokenizer: ",
                               "bos token not found in tokenizer: ", "failed to read template: ",
                               "the template ", "template token not in the trained vocabulary: "})) {
    return RunErrorKind::tokenizer_file;
  }
  // Some entries stop short on purpose of the detail that follows: "invalid parquet" matches
  // whatever comes after it, while "HTTP " needs the space.
  if (starts_with_any(reason, {"No files matched input settings.", "DATA_PATH / DATA_LIST",
                               "no text records found", "failed to read input file: ",
                               "failed to stat input file: ", "failed to scan input file: ",
                               "failed to read text lines: ", "failed to read gz lines: ",
                               "failed to read xz lines: ", "failed to read json stream: ",
                               "failed to read full json document: ",
                               "failed to parse json document: ", "failed to open list file: ",
                               "failed to open parquet file: ", "invalid parquet",
                               "failed to read parquet", "failed to parse parquet",
                               "failed to parse URL: ", "HTTP ", "input does not exist: ",
                               "no inputs found from data list: "})) {
    return RunErrorKind::input;
  }
  return RunErrorKind::other;
}

}  // namespace quillmere
