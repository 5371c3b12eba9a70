// An allocator for a run's large tables (hash map buckets, per-pair
// vectors). A block of at least kHugeBlockBytes is mapped on its own,
// aligned to 2 MiB and marked for transparent huge pages, so the kernel
// backs it with 2 MiB pages instead of faulting it in 4 KiB at a time, and
// random probes into it miss the TLB less: a 150 MB training took 180,000
// page faults (0.7 s of system time), most of them in such tables. Smaller
// blocks come from malloc. Where huge pages are off or unknown the advice is
// ignored and the block behaves as any other.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace quillmere {

inline constexpr size_t kHugeBlockBytes = size_t(4) << 20;

// `bytes` of memory aligned for any standard type; throws std::bad_alloc
// when there is none.
void* allocate_table_bytes(size_t bytes);
// Hands back a block from allocate_table_bytes of the same `bytes`.
void release_table_bytes(void* block, size_t bytes) noexcept;

template <typename T>
struct HugePageAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types are not supported");

  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_table_bytes(n * sizeof(T)));
  }
  void deallocate(T* block, size_t n) noexcept { release_table_bytes(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quillmere
