// gzip-compressed JSON (.json.gz): the gzip line reader and, when no line
// holds a record, the gzip whole-document reader.
#include "compressed_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmere::fuzz::ScratchFile file(".json.gz");
  quillmere::fuzz::read_records(file, data, size);
  return 0;
}
