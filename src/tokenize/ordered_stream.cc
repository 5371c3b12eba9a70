/*
 * Turns ids arriving from several workers into one stream in file order. write sends the head
 * file's ids straight to the ShardWriter and parks the others through hold; finish marks a file
 * done and, at the head, lets advance_locked drain, flush and commit it and the finished files
 * behind it. head_ decides whose ids may reach the writer, and memory_ids_ is the count all slots
 * share against the budget.
 */
#include "tokenize/ordered_stream.h"

#include <algorithm>
#include <utility>

#include "common/strings.h"

namespace quillmere::tokenize {

namespace fs = std::filesystem;

namespace {

// Ids read back from a spill file per write call.
constexpr size_t kSpillChunkIds = size_t(1) << 18;

}  // namespace

FileOrderedStream::FileOrderedStream(ShardWriter& writer, size_t num_files, fs::path spill_dir,
                                     uint64_t memory_budget_ids, CommitCallback on_commit)
    : writer_(writer),
      spill_dir_(std::move(spill_dir)),
      memory_budget_ids_(memory_budget_ids),
      on_commit_(std::move(on_commit)),
      slots_(num_files) {}

FileOrderedStream::~FileOrderedStream() {
  for (size_t i = 0; i < slots_.size(); ++i) release(i);
}

std::string FileOrderedStream::spill_file_name(size_t file) {
  return "pending_" + std::to_string(file) + ".ids";
}

fs::path FileOrderedStream::spill_path(size_t file) const {
  return spill_dir_ / spill_file_name(file);
}

// Goes by name alone, so it must run before any worker spills into this directory: it would delete
// live files too.
void FileOrderedStream::remove_stale_spill_files(const fs::path& spill_dir) {
  std::error_code ec;
  fs::directory_iterator it(spill_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!starts_with(name, "pending_") || !ends_with(name, ".ids")) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

void FileOrderedStream::release(size_t file) {
  Slot& slot = slots_[file];
  if (slot.waiting_ids != 0) memory_ids_.fetch_sub(slot.waiting_ids);
  slot.waiting_ids = 0;
  std::vector<std::vector<uint32_t>>().swap(slot.waiting);
  if (slot.spill != nullptr) {
    std::fclose(slot.spill);
    slot.spill = nullptr;
    slot.spilled = 0;
    std::error_code ec;
    fs::remove(spill_path(file), ec);
  }
}

bool FileOrderedStream::hold(size_t file, const std::vector<uint32_t>& ids, std::string& err) {
  Slot& slot = slots_[file];
  const uint64_t n = ids.size();
  // The ids join the shared count before the check, so two workers cannot both claim the same
  // room. With a budget of 100, 90 waiting and n = 20, the sum of 110 is too much: the 20 are
  // taken back and the file starts to spill.
  if (slot.spill == nullptr) {
    // Once a file has spilled, the rest of it follows into the spill file so
    // that its ids stay in order.
    if (memory_ids_.fetch_add(n) + n <= memory_budget_ids_) {
      slot.waiting.push_back(ids);
      slot.waiting_ids += n;
      return true;
    }
    memory_ids_.fetch_sub(n);
    const fs::path path = spill_path(file);
    slot.spill = std::fopen(path.c_str(), "w+b");
    if (slot.spill == nullptr) {
      err = "failed to create spill file: " + path.string();
      return false;
    }
  }
  if (std::fwrite(ids.data(), sizeof(uint32_t), ids.size(), slot.spill) != ids.size()) {
    err = "failed to write spill file: " + spill_path(file).string();
    return false;
  }
  slot.spilled += n;
  return true;
}

bool FileOrderedStream::drain(size_t file, std::string& err) {
  Slot& slot = slots_[file];
  // Memory goes first, as it holds the file's earliest ids. Counts drop chunk by chunk, so after a
  // failure midway release subtracts only what is left.
  for (std::vector<uint32_t>& chunk : slot.waiting) {
    if (!writer_.write_tokens(chunk, err)) return false;
    memory_ids_.fetch_sub(chunk.size());
    slot.waiting_ids -= chunk.size();
    std::vector<uint32_t>().swap(chunk);
  }
  slot.waiting.clear();
  if (slot.spill == nullptr) return true;
  const std::string path = spill_path(file).string();
  // A stdio stream needs a flush or seek between writing and reading; errors of buffered writes
  // can also surface here.
  if (std::fflush(slot.spill) != 0 || std::fseek(slot.spill, 0, SEEK_SET) != 0) {
    err = "failed to write spill file: " + path;
    return false;
  }
  std::vector<uint32_t> chunk;
  uint64_t left = slot.spilled;
  while (left > 0) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(left, kSpillChunkIds)));
    if (std::fread(chunk.data(), sizeof(uint32_t), chunk.size(), slot.spill) != chunk.size()) {
      err = "failed to read spill file: " + path;
      return false;
    }
    if (!writer_.write_tokens(chunk, err)) return false;
    left -= chunk.size();
  }
  release(file);
  return true;
}

bool FileOrderedStream::write(size_t file, const std::vector<uint32_t>& ids, std::string& err) {
  if (ids.empty()) return true;
  // Only this file's own commit moves the head past it, so once the head is
  // here it stays here for the rest of the call.
  if (head_.load(std::memory_order_acquire) != file) return hold(file, ids, err);
  // Ids held before the head arrived must go out first; with none held, drain returns at once.
  if (!drain(file, err)) return false;
  return writer_.write_tokens(ids, err);
}

bool FileOrderedStream::advance_locked(std::string& err) {
  for (size_t file = head_.load(); file < slots_.size(); ++file) {
    if (slots_[file].state != State::kFinished) return true;
    if (!drain(file, err)) return false;
    uint64_t stream_end = 0;
    if (!writer_.flush(stream_end, err)) return false;
    if (!on_commit_(file, stream_end, err)) return false;
    slots_[file].state = State::kCommitted;
    // Stored last: from here on the next file's worker may write to the writer directly, and any
    // earlier its ids could slip into this file's stream_end.
    head_.store(file + 1, std::memory_order_release);
  }
  return true;
}

bool FileOrderedStream::finish(size_t file, std::string& err) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the lock that also covers moving the head, and before the check: either this call
  // commits the file, or the worker that moves the head here finds it finished.
  slots_[file].state = State::kFinished;
  if (head_.load() != file) return true;
  return advance_locked(err);
}

void FileOrderedStream::abandon(size_t file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // advance_locked passes only kFinished files, so it stops here for good. Ids already passed to
  // the writer are not taken back.
  slots_[file].state = State::kAbandoned;
  release(file);
}

}  // namespace quillmere::tokenize
