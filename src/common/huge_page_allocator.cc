#include "common/huge_page_allocator.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmere {
namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

uintptr_t round_up(uintptr_t n, uintptr_t to) { return (n + to - 1) / to * to; }

void* allocate_small(size_t bytes) {
  void* block = std::malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

#if defined(__linux__) && defined(MADV_HUGEPAGE)

void* allocate_table_bytes(size_t bytes) {
  if (bytes < kHugeBlockBytes) return allocate_small(bytes);
  if (bytes > std::numeric_limits<size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
  const uintptr_t length = round_up(bytes, kHugePage);
  // One huge page to spare, so the block can start on a huge-page boundary;
  // the unaligned head and the tail are handed back at once.
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = round_up(first, kHugePage);
  if (start != first) munmap(raw, start - first);
  const uintptr_t end = first + length + kHugePage;
  if (end != start + length) munmap(reinterpret_cast<void*>(start + length), end - start - length);
  // Advice only: refused, the block keeps 4 KiB pages.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void release_table_bytes(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kHugeBlockBytes) {
    std::free(block);
    return;
  }
  munmap(block, round_up(bytes, kHugePage));
}

#else

void* allocate_table_bytes(size_t bytes) { return allocate_small(bytes); }

void release_table_bytes(void* block, size_t) noexcept { std::free(block); }

#endif

}  // namespace quillmere
