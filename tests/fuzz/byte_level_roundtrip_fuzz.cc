// Property: a byte-level tokenizer gives back exactly the text it encoded
// (ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subpart,
// before anything is cut).
// The first input byte picks one of the usual byte-level pipelines (GPT-2's
// regex, cl100k's Split, the bare whitespace cut, Llama 3's ignore_merges);
// the rest is the text, any bytes at all.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_level.h"
#include "common/json_escape.h"
#include "common/utf8.h"
#include "fuzz_support.h"
#include "tokenizer/tokenizer_encoder.h"

namespace {

using quillmere::tokenize::PieceCache;
using quillmere::tokenize::TokenizerEncoder;

// Merges over the byte-level alphabet that real text meets: ASCII words and
// spaces, digits, new lines and the two-byte lead of Latin letters.
const char* const kMerges[] = {"Ġ t", "h e", "i n", "Ġt he", "e r", "o n", "Ġ a", "r e",
                               "Ġ s", "a t", "e n", "Ġ w", "Ã ©", "Ã ¶", "1 2", "Ċ Ċ",
                               "Ġ Ġ", "ĠĠ ĠĠ", "Ġ 1", "o r", "Ġw or", "l d", "Ġwor ld"};

std::string tokenizer_json(int variant) {
  const auto strs = quillmere::build_byte_to_unicode_str(quillmere::build_byte_to_unicode_cp());
  std::string vocab;
  int id = 0;
  auto add = [&](const std::string& token) {
    if (!vocab.empty()) vocab += ",";
    vocab += "\"";
    quillmere::json_escape_append(token, vocab);
    vocab += "\":" + std::to_string(id++);
  };
  for (const std::string& s : strs) add(s);
  std::string merges;
  for (const char* merge : kMerges) {
    const std::string m = merge;
    const size_t space = m.find(' ');
    add(m.substr(0, space) + m.substr(space + 1));
    if (!merges.empty()) merges += ",";
    merges += "\"" + m + "\"";
  }
  std::string pre;
  std::string model_extra;
  switch (variant) {
    case 0:  // GPT-2
      pre = R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})";
      break;
    case 1:  // cl100k / Llama 3: a Split, then ByteLevel without its regex
      pre = R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":)"
            R"("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},)"
            R"("behavior":"Isolated","invert":false},)"
            R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";
      model_extra = R"(,"ignore_merges":true)";
      break;
    default:  // the bare form: whitespace runs, no prefix space
      pre = R"({"type":"ByteLevel"})";
      break;
  }
  return R"({"model":{"type":"BPE","vocab":{)" + vocab + R"(},"merges":[)" + merges + "]" +
         model_extra + R"(},"pre_tokenizer":)" + pre +
         R"(,"decoder":{"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true}})";
}

std::vector<std::unique_ptr<TokenizerEncoder>> load_encoders() {
  std::vector<std::unique_ptr<TokenizerEncoder>> out;
  for (int variant = 0; variant < 3; ++variant) {
    auto encoder = std::make_unique<TokenizerEncoder>();
    std::string err;
    if (!encoder->load_content(tokenizer_json(variant), "byte_level_" + std::to_string(variant),
                               err)) {
      std::fprintf(stderr, "fixture does not load: %s\n", err.c_str());
      std::abort();
    }
    out.push_back(std::move(encoder));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto encoders = load_encoders();
  if (size == 0) return 0;
  const TokenizerEncoder& encoder = *encoders[data[0] % encoders.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  PieceCache cache(64);
  std::vector<uint32_t> ids;
  encoder.encode_text_append(text, cache, ids);
  std::string decoded;
  std::string err;
  QM_FUZZ_CHECK(encoder.decode(ids, false, false, decoded, err));
  std::string expected;
  quillmere::reencode_utf8(text, expected);
  QM_FUZZ_CHECK(decoded == expected);
  // The cache gives the same ids on a second pass.
  std::vector<uint32_t> again;
  encoder.encode_text_append(text, cache, again);
  QM_FUZZ_CHECK(again == ids);
  return 0;
}
