/*
 * Serves encoding, decoding and lookups from an encoder that can be replaced while calls are
 * running. A load fills a new encoder and passes it to install, the one place where the current
 * encoder, path and content change, together under one lock. Batch encoding resolves the frame
 * first, then runs through for_each_chunk, which gives each worker thread its own piece cache. The
 * flat form builds on the chunked one: workers fill separate buffers, which encode_flat_append
 * joins in text order once they are done.
 */
#include "tokenizer/shared_tokenizer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/parallel_for.h"

namespace quillmere::tokenize {

namespace {

// Texts per chunk of a batch: small enough to balance two threads on a
// few long documents, large enough that taking a chunk costs nothing.
constexpr size_t kTextsPerChunk = 16;

}  // namespace

// Starts with an empty encoder rather than a null pointer, so the other methods can use a snapshot
// without checking it.
SharedTokenizer::SharedTokenizer() : current_(std::make_shared<const TokenizerEncoder>()) {}

bool SharedTokenizer::load(const std::string& path, std::string& err) {
  auto fresh = std::make_shared<TokenizerEncoder>();
  if (!fresh->load(path, err)) return false;
  install(std::move(fresh), path, nullptr);
  return true;
}

bool SharedTokenizer::load_content(std::string_view content, const std::string& path,
                                   std::string& err) {
  auto fresh = std::make_shared<TokenizerEncoder>();
  if (!fresh->load_content(content, path, err)) return false;
  // `content` is only a view of the caller's bytes, so a copy is made to outlive this call.
  install(std::move(fresh), path, std::make_shared<const std::string>(content));
  return true;
}

std::shared_ptr<const std::string> SharedTokenizer::loaded_content() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return content_;
}

void SharedTokenizer::install(std::shared_ptr<const TokenizerEncoder> fresh,
                              const std::string& path,
                              std::shared_ptr<const std::string> content) {
  // Declared outside the locked block so that, after the swap, it carries the previous encoder
  // past the unlock; the `content` parameter does the same for the previous content.
  std::shared_ptr<const TokenizerEncoder> old = std::move(fresh);
  {
    std::lock_guard<std::mutex> current_lock(current_mutex_);
    current_.swap(old);
    path_ = path;
    content_.swap(content);
  }
  // The idle caches hold the old file's pieces: freed now rather than
  // emptied on next use. The old tables are freed here, outside the lock
  // (unless a snapshot still holds them).
  caches_.release_idle();
}

std::string SharedTokenizer::path() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return path_;
}

std::shared_ptr<const TokenizerEncoder> SharedTokenizer::snapshot() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return current_;
}

std::string SharedTokenizer::describe() const {
  // One snapshot supplies all the fields, so a load in the middle cannot mix two files in the
  // result.
  const auto encoder = snapshot();
  if (encoder->vocab_size() == 0) return "Tokenizer(model=None, vocab_size=0)";
  const ComponentNames& names = encoder->component_names();
  const auto stage = [](const std::string& name) { return name.empty() ? "None" : name; };
  return std::string("Tokenizer(model=") + encoder->model_name() +
         ", vocab_size=" + std::to_string(encoder->vocab_size()) +
         ", normalizer=" + stage(names.normalizer) + ", pre_tokenizer=" +
         stage(names.pre_tokenizer) + ", post_processor=" + stage(names.post_processor) +
         ", decoder=" + stage(names.decoder) + ")";
}

std::optional<uint32_t> SharedTokenizer::token_to_id(std::string_view token) const {
  uint32_t id = 0;
  // The temporary snapshot lives until the end of the full expression, which keeps the encoder
  // alive through the lookup even if a load replaces it meanwhile.
  if (!snapshot()->token_to_id(token, id)) return std::nullopt;
  return id;
}

std::string SharedTokenizer::id_to_token(uint32_t id) const { return snapshot()->id_to_token(id); }

void SharedTokenizer::normalize(std::string_view text, std::string& out) const {
  snapshot()->normalize_text(text, out);
}

void SharedTokenizer::pre_tokenize(std::string_view text, std::vector<std::string>& out) const {
  snapshot()->pre_tokenize_text(text, out);
}

bool SharedTokenizer::decode(const Ids& ids, bool skip_special, bool clean_up, std::string& out,
                             std::string& err) const {
  return snapshot()->decode(ids, skip_special, clean_up, out, err);
}

bool SharedTokenizer::decode_batch(const std::vector<Ids>& batch, bool skip_special,
                                   bool clean_up, size_t threads, std::vector<std::string>& out,
                                   std::string& err) const {
  const auto encoder = snapshot();
  // Sized before the workers start, so each one writes to elements of its own and nothing
  // reallocates under them.
  out.assign(batch.size(), std::string());
  // The first bad id in batch order decides the message, as one thread would.
  std::vector<std::string> errors(batch.size());
  // Flags are char because vector<bool> packs several into one byte, and workers writing
  // neighbouring flags would then race.
  std::vector<char> failed(batch.size(), 0);
  parallel_for(batch.size(), kTextsPerChunk,
               resolve_thread_count(threads, (batch.size() + kTextsPerChunk - 1) / kTextsPerChunk),
               [&](size_t begin, size_t end, size_t) {
                 for (size_t i = begin; i < end; ++i) {
                   failed[i] = !encoder->decode(batch[i], skip_special, clean_up, out[i], errors[i]);
                 }
               });
  // By now the whole batch has been tried. If texts 3 and 20 both fail, in different chunks, the
  // message is that of text 3 whichever chunk finished first. `out` is not cleared on failure.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (failed[i]) {
      err = std::move(errors[i]);
      return false;
    }
  }
  return true;
}

bool SharedTokenizer::resolve_frame(const TokenizerEncoder& encoder, const EncodeRequest& request,
                                    DocumentFrame& frame, std::string& err) {
  frame.add_special_tokens = request.add_special_tokens;
  // The end token is looked up only after the begin token has resolved, so when both are unknown
  // the error names the begin token.
  if (!resolve_special_token(encoder, request.bos_token, "bos", frame.bos, err) ||
      !resolve_special_token(encoder, request.eos_token, "eos", frame.eos, err)) {
    return false;
  }
  // Reached only when both tokens resolved, so a failed request leaves the caches alone. Callers
  // also clear the cache they lease afterwards, since another call may hand one back in between.
  if (request.reset_cache) caches_.clear_idle();
  return true;
}

bool SharedTokenizer::encode(std::string_view text, const EncodeRequest& request, Ids& ids,
                             std::string& err) {
  // Runs on the calling thread with a single leased cache; request.threads plays no part here.
  return with_encoder(request, err,
                      [&](const TokenizerEncoder& encoder, PieceCache& cache,
                          const DocumentFrame& frame) {
                        encode_framed_append(encoder, cache, text, frame, ids);
                      });
}

void SharedTokenizer::for_each_chunk(size_t count, const EncodeRequest& request,
                                     const std::function<void(size_t, size_t, PieceCache&)>& body) {
  // Rounds up so that a partial chunk counts: 33 texts make 3 chunks, the last with one text, and
  // 0 texts make none.
  const size_t chunks = (count + kTextsPerChunk - 1) / kTextsPerChunk;
  const size_t threads = resolve_thread_count(request.threads, chunks);
  // A cache per worker, leased on its first chunk and handed back when the
  // leases go out of scope, after every worker has joined.
  std::vector<std::optional<PieceCachePool::Lease>> leases(threads);
  parallel_for(count, kTextsPerChunk, threads, [&](size_t begin, size_t end, size_t worker) {
    // Each worker touches only its own slot, so the vector needs no lock; this relies on `worker`
    // being below `threads`.
    if (!leases[worker]) {
      leases[worker].emplace(caches_.lease());
      // Cleared once per worker, not once per chunk, so that later chunks can still reuse what
      // this call has cached.
      if (request.reset_cache) (*leases[worker])->clear();
    }
    body(begin, end, **leases[worker]);
  });
}

bool SharedTokenizer::encode_batch(const std::vector<std::string_view>& texts,
                                   const EncodeRequest& request, std::vector<Ids>& out,
                                   std::string& err) {
  // Held for the whole batch, so the frame's ids and each text's ids come from the same tables
  // even if a load happens midway.
  const std::shared_ptr<const TokenizerEncoder> encoder = snapshot();
  DocumentFrame frame;
  if (!resolve_frame(*encoder, request, frame, err)) return false;
  // Replaces old results only after the frame has resolved, so a failure leaves `out` untouched.
  // The full size is set here because workers write to the elements concurrently.
  out.assign(texts.size(), Ids());
  for_each_chunk(texts.size(), request, [&](size_t begin, size_t end, PieceCache& cache) {
    for (size_t i = begin; i < end; ++i) encode_framed_append(*encoder, cache, texts[i], frame, out[i]);
  });
  return true;
}

bool SharedTokenizer::encode_batch_flat(const std::vector<std::string_view>& texts,
                                        const EncodeRequest& request, Ids& ids,
                                        std::vector<uint64_t>& offsets, std::string& err) {
  const std::shared_ptr<const TokenizerEncoder> encoder = snapshot();
  DocumentFrame frame;
  if (!resolve_frame(*encoder, request, frame, err)) return false;
  ids.clear();
  // The leading 0 is where text 0 starts, and encode_flat_append adds one end per text after it:
  // texts of 3, 0 and 2 ids give 0, 3, 3, 5. `ids` must be empty at this point for the offsets to
  // start from 0.
  offsets.assign(1, 0);
  offsets.reserve(texts.size() + 1);
  encode_flat_append(*encoder, frame, texts, request, ids, offsets);
  return true;
}

// Must round as for_each_chunk does, because encode_flat_append sizes its per-chunk arrays with
// this count and indexes them by chunk number.
size_t SharedTokenizer::batch_chunk_count(size_t texts) {
  return (texts + kTextsPerChunk - 1) / kTextsPerChunk;
}

bool SharedTokenizer::encode_batch_chunks(const std::vector<std::string_view>& texts,
                                          const EncodeRequest& request, const ChunkSink& on_chunk,
                                          std::string& err) {
  const std::shared_ptr<const TokenizerEncoder> encoder = snapshot();
  DocumentFrame frame;
  if (!resolve_frame(*encoder, request, frame, err)) return false;
  // `on_chunk` may run on several threads at once, so it has to guard any state that its chunks
  // share.
  encode_chunks(*encoder, frame, texts, request, on_chunk);
  return true;
}

void SharedTokenizer::encode_chunks(const TokenizerEncoder& encoder, const DocumentFrame& frame,
                                    const std::vector<std::string_view>& texts,
                                    const EncodeRequest& request, const ChunkSink& on_chunk) {
  // Each chunk fills a flat buffer of its own, so no text owns a vector.
  for_each_chunk(texts.size(), request, [&](size_t begin, size_t end, PieceCache& cache) {
    Ids ids;
    std::vector<uint64_t> ends;
    ends.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      encode_framed_append(encoder, cache, texts[i], frame, ids);
      // `ids` keeps growing across the chunk's texts, so its size after each one is that text's
      // end, counted from the start of the chunk.
      ends.push_back(ids.size());
    }
    // The division gives the chunk number because chunks begin at multiples of kTextsPerChunk: a
    // `begin` of 32 is chunk 2. The buffers are moved, so the sink can keep them without copying.
    on_chunk(begin / kTextsPerChunk, begin, std::move(ids), std::move(ends));
  });
}

void SharedTokenizer::encode_flat_append(const TokenizerEncoder& encoder, const DocumentFrame& frame,
                                         const std::vector<std::string_view>& texts,
                                         const EncodeRequest& request, Ids& ids,
                                         std::vector<uint64_t>& ends) {
  // The chunks' buffers are joined in order at the end.
  const size_t chunks = batch_chunk_count(texts.size());
  // One slot per chunk, allocated up front, lets workers store results without a lock and in
  // whatever order they finish.
  std::vector<Ids> chunk_ids(chunks);
  std::vector<std::vector<uint64_t>> chunk_ends(chunks);  // within each chunk
  encode_chunks(encoder, frame, texts, request,
                [&](size_t chunk, size_t, Ids&& chunk_flat, std::vector<uint64_t>&& chunk_end) {
                  chunk_ids[chunk] = std::move(chunk_flat);
                  chunk_ends[chunk] = std::move(chunk_end);
                });
  // Counts the ids already present as well, since this call appends; reserving the sum once avoids
  // regrowing the list during the join.
  size_t total = ids.size();
  for (const Ids& c : chunk_ids) total += c.size();
  ids.reserve(total);
  for (size_t c = 0; c < chunks; ++c) {
    // Has to be read before the insert below. Chunk ends count from 0, so they are shifted to the
    // chunk's place in the stream: with 100 ids already there, ends 3 and 7 become 103 and 107.
    const uint64_t base = ids.size();
    for (const uint64_t end : chunk_ends[c]) ends.push_back(base + end);
    ids.insert(ids.end(), chunk_ids[c].begin(), chunk_ids[c].end());
    // Swapping with an empty vector releases the chunk's storage at once, which clear() would not,
    // so memory is given back as the join proceeds.
    Ids().swap(chunk_ids[c]);
  }
}

}  // namespace quillmere::tokenize
