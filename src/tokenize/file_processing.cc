/*
 * Turns one input file into framed token ids and hands them to a write callback. The entry point
 * picks between the threaded in-file mode and a loop on the calling thread. In that loop each
 * record is filtered, encoded onto a pending buffer and counted, and the buffer is written out
 * whenever it is full enough. A failure returns false with err set, but ids written earlier stay
 * written and result keeps its partial counts.
 */
#include "tokenize/file_processing.h"

#include <algorithm>

#include "inputs/records/text_records.h"
#include "tokenize/document_encoding.h"
#include "tokenize/in_file_encoding.h"
#include "tokenizer/pre_tokenizers/regex.h"

namespace quillmere::tokenize::detail {

namespace {

// Everything on the calling thread; ids are handed to `write` once the
// pending buffer reaches the flush threshold and at the end of the file.
bool process_single(const FileTask& task, const Args& args, const TokenizerEncoder& encoder,
                    const PartSignature& signature, const WriteCallback& write,
                    PartResult& result, const ProgressCallback& progress, std::string& err) {
  const ProcessingLimits limits = derive_processing_limits(args);
  std::vector<uint32_t> pending;
  // The cap limits only the upfront allocation to 1,048,576 ids; with max_memory_mb 1024 the
  // threshold is 67,108,864 and the buffer grows towards it on demand.
  pending.reserve(static_cast<size_t>(std::min<uint64_t>(limits.flush_threshold, 1048576)));
  PieceCache cache = make_piece_cache(limits.cache_limit);
  const DocumentFrame frame = signature.frame();
  bool stopped = false;
  uint64_t unreported = 0;
  std::string truncated;

  const bool read_ok = for_each_text_record(
      task.local_path, args.text_field, tokenize_input_limits(args),
      [&](const std::string& text) {
        // The callback returns nothing to the reader, so after a failure the remaining records are
        // passed over here.
        if (stopped) return;
        std::string_view doc;
        if (!admit_document(text, args, truncated, doc, result)) return;
        // Encoding appends, so the growth from this point is the document's token count, framing
        // included.
        const size_t before = pending.size();
        try {
          encode_framed_append(encoder, cache, doc, frame, pending);
        } catch (const RegexLimitError& e) {
          // Cut otherwise, the document would get other ids: the run stops.
          err = std::string(e.what()) + ": document " +
                std::to_string(result.docs + result.skipped + 1) + " of " + task.source;
          stopped = true;
          return;
        }
        result.docs += 1;
        result.tokens += pending.size() - before;
        unreported += 1;
        if (unreported > 127) {
          progress(unreported);
          unreported = 0;
        }
        // Tested only after a whole document, so a write never splits one and pending may exceed
        // the threshold.
        if (pending.size() >= limits.flush_threshold) {
          if (write(pending, err)) {
            pending.clear();
          } else {
            stopped = true;
          }
        }
      },
      result.records, err);

  // An error text that is already set is kept, since it is more specific.
  if (!read_ok) {
    if (err.empty()) err = "failed to read input file: " + task.source;
    return false;
  }
  if (stopped) return false;
  if (!pending.empty() && !write(pending, err)) return false;
  if (unreported != 0) progress(unreported);
  result.reused = false;
  return true;
}

}  // namespace

bool process_file_to_shards(const FileTask& task, const Args& args,
                            const TokenizerEncoder& encoder, const PartSignature& signature,
                            const WriteCallback& write, size_t in_file_threads,
                            PartResult& result, const ProgressCallback& progress,
                            std::string& err) {
  // Zero or one thread both mean the single-threaded loop.
  if (in_file_threads >= 2) {
    return process_in_file_mode(task, args, encoder, signature, write, in_file_threads, result,
                                progress, err);
  }
  return process_single(task, args, encoder, signature, write, result, progress, err);
}

}  // namespace quillmere::tokenize::detail
