// One tokenizer shared by many callers: a loaded TokenizerEncoder, a pool of
// piece caches (one leased to each encoding thread), and the lock that lets
// a new file be loaded while other threads encode and decode. The Python
// Tokenizer is a thin view of this type.
//
// Thread safety: every member may be called from any number of threads at
// once, and encoding calls run side by side: each works on a snapshot of
// the current encoder with a cache of its own. `load` builds the new
// encoder without any lock, then swaps it in, so a call sees either the old
// tables or the new ones, never a mix; a cache that served the old file is
// emptied when next used with the new one. A snapshot keeps its encoder
// alive after a swap; the last holder frees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/document_frame.h"
#include "tokenizer/piece_cache_pool.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

// How one encode call frames each text.
struct EncodeRequest {
  std::string bos_token;            // empty: no begin id
  std::string eos_token;            // empty: no end id
  bool add_special_tokens = false;  // the file's post-processor frames each text (inside bos/eos)
  bool reset_cache = false;         // empty the piece caches before encoding
  size_t threads = 1;               // batch calls: threads to use, 0 = all hardware threads
};

class SharedTokenizer {
 public:
  using Ids = std::vector<uint32_t>;

  // An empty tokenizer: no model, no vocabulary; encoding gives only the
  // begin and end ids.
  SharedTokenizer();
  SharedTokenizer(const SharedTokenizer&) = delete;
  SharedTokenizer& operator=(const SharedTokenizer&) = delete;

  // Reads `path` into a fresh encoder and swaps it in, emptying the piece
  // cache. On failure sets `err` (the reader's message) and keeps the
  // current encoder and path.
  bool load(const std::string& path, std::string& err);
  // The same from a file's content (a pickled Tokenizer); `path` is kept as
  // the path of the load and names the file in messages. The content is
  // kept too (loaded_content), for there may be no file to read again.
  bool load_content(std::string_view content, const std::string& path, std::string& err);
  // The content of a load_content, or null after a load from a file.
  std::shared_ptr<const std::string> loaded_content() const;

  // The path of the last successful load, or an empty string.
  std::string path() const;
  // The current encoder; it stays valid (and unchanged) while held.
  std::shared_ptr<const TokenizerEncoder> snapshot() const;

  // "Tokenizer(model=BPE, vocab_size=..., normalizer=..., pre_tokenizer=...,
  // post_processor=..., decoder=...)", a stage the file does not declare
  // shown as None; "Tokenizer(model=None, vocab_size=0)" when empty.
  std::string describe() const;
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // The token text of `id`, or an empty string when no token has it.
  std::string id_to_token(uint32_t id) const;
  void normalize(std::string_view text, std::string& out) const;
  void pre_tokenize(std::string_view text, std::vector<std::string>& out) const;
  // TokenizerEncoder::decode (its messages).
  bool decode(const Ids& ids, bool skip_special, bool clean_up, std::string& out,
              std::string& err) const;

  // The framed ids of `text` appended to `ids`. Fails only on an unknown
  // begin or end token ("bos token not found in tokenizer: " + token, then
  // the same for eos), before anything is encoded.
  bool encode(std::string_view text, const EncodeRequest& request, Ids& ids, std::string& err);
  // encode for each text, in order, into out (resized to texts.size()), on
  // request.threads threads; the ids are those of encode whatever the count.
  bool encode_batch(const std::vector<std::string_view>& texts, const EncodeRequest& request,
                    std::vector<Ids>& out, std::string& err);
  // encode_batch into one flat list: the ids of text i are
  // ids[offsets[i], offsets[i + 1]) (offsets has texts.size() + 1 entries).
  bool encode_batch_flat(const std::vector<std::string_view>& texts, const EncodeRequest& request,
                         Ids& ids, std::vector<uint64_t>& offsets, std::string& err);
  // encode_batch_flat handed over a chunk of consecutive texts at a time,
  // for a caller that turns results into something else while the rest is
  // still being encoded. `on_chunk(chunk, first, ids, ends)` runs on a
  // worker thread as each chunk is done, in no particular order: chunk
  // number `chunk` (of batch_chunk_count(texts.size())) holds texts
  // first, first + 1, ..., and text first + k has ids [ends[k - 1], ends[k])
  // (from 0 for k = 0). Fails, before calling it, as encode does.
  using ChunkSink =
      std::function<void(size_t chunk, size_t first, Ids&& ids, std::vector<uint64_t>&& ends)>;
  bool encode_batch_chunks(const std::vector<std::string_view>& texts, const EncodeRequest& request,
                           const ChunkSink& on_chunk, std::string& err);
  static size_t batch_chunk_count(size_t texts);
  // The frame of `request` on `encoder` (a snapshot of this tokenizer), as
  // encode resolves it (its messages); empties the caches when asked.
  bool resolve_frame(const TokenizerEncoder& encoder, const EncodeRequest& request,
                     DocumentFrame& frame, std::string& err);
  // encode_batch_flat on a snapshot and frame the caller holds, appending to
  // `ids` and pushing one offset per text (the stream position after it):
  // for callers that encode a stream of batches with one encoder.
  void encode_flat_append(const TokenizerEncoder& encoder, const DocumentFrame& frame,
                          const std::vector<std::string_view>& texts,
                          const EncodeRequest& request, Ids& ids,
                          std::vector<uint64_t>& ends);
  // decode_batch on `threads` threads (0 = all hardware threads).
  bool decode_batch(const std::vector<Ids>& batch, bool skip_special, bool clean_up,
                    size_t threads, std::vector<std::string>& out, std::string& err) const;

  // Runs `work(encoder, cache, frame)` on a snapshot of the current encoder
  // with a piece cache leased for the call, `frame` built from `request`
  // (bos resolved first, then eos; an unknown one fails as encode does
  // without calling `work`), the caches emptied first when
  // `request.reset_cache`. Returns false when resolving fails, else true.
  template <typename Work>
  bool with_encoder(const EncodeRequest& request, std::string& err, Work&& work) {
    const std::shared_ptr<const TokenizerEncoder> encoder = snapshot();
    DocumentFrame frame;
    if (!resolve_frame(*encoder, request, frame, err)) return false;
    PieceCachePool::Lease cache = caches_.lease();
    if (request.reset_cache) cache->clear();
    work(*encoder, *cache, frame);
    return true;
  }

 private:
  // Swaps `fresh` in as the current encoder and frees the idle caches.
  void install(std::shared_ptr<const TokenizerEncoder> fresh, const std::string& path,
               std::shared_ptr<const std::string> content);

  // Encodes `texts` a chunk at a time on request.threads threads, handing
  // each chunk to `on_chunk` as encode_batch_chunks describes.
  void encode_chunks(const TokenizerEncoder& encoder, const DocumentFrame& frame,
                     const std::vector<std::string_view>& texts, const EncodeRequest& request,
                     const ChunkSink& on_chunk);
  // body(begin, end, cache) over [0, count) in chunks on request.threads
  // threads, each thread with a cache leased from the pool.
  void for_each_chunk(size_t count, const EncodeRequest& request,
                      const std::function<void(size_t, size_t, PieceCache&)>& body);

  PieceCachePool caches_;
  mutable std::mutex current_mutex_;     // held only to copy or replace the fields below
  std::shared_ptr<const TokenizerEncoder> current_;  // never null
  std::string path_;
  std::shared_ptr<const std::string> content_;  // of a load_content; null after a file load
};

}  // namespace quillmere::tokenize
