// One tokenizer shared by many callers: a loaded TokenizerEncoder, the piece
// cache its encode calls share, and the locks that let a new file be loaded
// while other threads encode and decode. The Python Tokenizer is a thin view
// of this type.
//
// Thread safety: every member may be called from any number of threads at
// once. Encoding calls serialize on the encode lock, because they share one
// piece cache; the other calls work on a snapshot of the current encoder and
// never wait for an encode to finish. `load` builds the new encoder without
// any lock, then swaps it in under the encode lock, so an encode call sees
// either the old tables or the new ones, never a mix, and the cache never
// holds ids of another file. A snapshot keeps its encoder alive after a
// swap; the last holder frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/document_frame.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

// How one encode call frames each text.
struct EncodeRequest {
  std::string bos_token;            // empty: no begin id
  std::string eos_token;            // empty: no end id
  bool add_special_tokens = false;  // the file's post-processor frames each text (inside bos/eos)
  bool reset_cache = false;         // empty the piece cache before encoding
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
  // TokenizerEncoder::decode and decode_batch (their messages).
  bool decode(const Ids& ids, bool skip_special, bool clean_up, std::string& out,
              std::string& err) const;
  bool decode_batch(const std::vector<Ids>& batch, bool skip_special, bool clean_up,
                    std::vector<std::string>& out, std::string& err) const;

  // The framed ids of `text` appended to `ids`. Fails only on an unknown
  // begin or end token ("bos token not found in tokenizer: " + token, then
  // the same for eos), before anything is encoded.
  bool encode(std::string_view text, const EncodeRequest& request, Ids& ids, std::string& err);
  // encode for each text, in order, into out (resized to texts.size()).
  bool encode_batch(const std::vector<std::string>& texts, const EncodeRequest& request,
                    std::vector<Ids>& out, std::string& err);

  // Runs `work(encoder, cache, frame)` under the encode lock, `frame` built
  // from `request` (bos resolved first, then eos; an unknown one fails as
  // encode does without calling `work`), the cache emptied first when
  // `request.reset_cache`. Returns false when resolving fails, else true.
  // `work` must not call back into this tokenizer.
  template <typename Work>
  bool with_encoder(const EncodeRequest& request, std::string& err, Work&& work) {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    const TokenizerEncoder& encoder = *current_;  // stable while encode_mutex_ is held
    DocumentFrame frame;
    frame.add_special_tokens = request.add_special_tokens;
    if (!resolve_special_token(encoder, request.bos_token, "bos", frame.bos, err) ||
        !resolve_special_token(encoder, request.eos_token, "eos", frame.eos, err)) {
      return false;
    }
    if (request.reset_cache) PieceCache().swap(cache_);
    work(encoder, cache_, frame);
    return true;
  }

 private:
  // Lock order: encode_mutex_ before current_mutex_. `current_` is replaced
  // only with both held, so either one is enough to read it.
  std::mutex encode_mutex_;              // held by every encode call and by the swap
  PieceCache cache_;                     // guarded by encode_mutex_
  mutable std::mutex current_mutex_;     // held only to copy or replace the fields below
  std::shared_ptr<const TokenizerEncoder> current_;  // never null
  std::string path_;
};

}  // namespace quillmere::tokenize
