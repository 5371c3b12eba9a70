// xz-compressed JSON (.json.xz): the xz line reader and, when no line holds
// a record, the xz whole-document reader.
#include "compressed_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmere::fuzz::ScratchFile file(".json.xz");
  quillmere::fuzz::read_records(file, data, size);
  return 0;
}
