// Count chunk files (CBK1, CBK2 and CBK3): the header check and the merge.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "train/chunk_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmere::fuzz::ScratchFile file(".cbk");
  const std::string& path = file.write(data, size);
  quillmere::ChunkHeader header;
  const bool header_ok = quillmere::read_chunk_header(path, header);
  quillmere::GlobalCounts counts;
  uint64_t docs = 0;
  if (quillmere::merge_chunk_file(path, counts, &docs)) {
    QM_FUZZ_CHECK(header_ok);
    QM_FUZZ_CHECK(docs == header.docs);
    QM_FUZZ_CHECK(counts.size() <= header.entries);
  }
  return 0;
}
