// Stand-in until the Parquet reader lands; lets the rest link and be tested.
#include "inputs/parquet_reader.h"

namespace quillmere {

bool for_each_parquet_text_record(const std::string&, const std::string&, const RecordCallback&,
                                  std::string& err) {
  err = "parquet reader not available";
  return false;
}

}  // namespace quillmere
