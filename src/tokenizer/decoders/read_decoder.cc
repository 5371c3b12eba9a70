// The one reader of "decoder" values: reads the value whole (a file may put
// "type" last), then builds the type it names. A type we do not implement is
// refused, never replaced by a default. An absent or null option takes the
// value the format's own constructors give it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/decoders/decoder_types.h"
#include "tokenizer/component_options.h"

namespace quillmere::tokenize {

namespace {

using detail::JsonValue;

// The shared option reader, with the decoders' own two kinds of option.
class Options : public detail::ComponentOptions {
 public:
  Options(const JsonValue& v, const std::string& type, std::string& err)
      : ComponentOptions(v, "invalid decoder ", type, err) {}

  bool one_char(const char* key, std::string& out) {
    // The length check below also runs when the option is absent, so the caller must preset a
    // one-character default. Characters are counted, not bytes: U+2581 takes three bytes and
    // passes.
    if (!utf8_string(key, out)) return false;
    if (utf8_char_count(out) != 1) return fail(std::string(key) + " must be one character");
    return true;
  }
  bool count(const char* key, size_t& out) {
    const JsonValue* m = find(key);
    if (m == nullptr) return true;
    const std::string& t = m->text;
    // The number is judged by its text, so a sign, point or exponent is refused. Nine digits give
    // at most 999999999, which fits an unsigned long, so stoul cannot throw for range.
    bool digits = m->kind == JsonValue::Kind::Number && !t.empty() && t.size() <= 9;
    for (char c : t) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail(std::string(key) + " must be a count");
    out = std::stoul(t);
    return true;
  }
};

// Declared ahead because build and build_sequence call each other: a Sequence may hold further
// Sequences.
bool build(const JsonValue& v, std::unique_ptr<Decoder>& out, std::string& err);

bool build_replace(const JsonValue& v, Options& o, std::unique_ptr<Decoder>& out) {
  Pattern pattern;
  std::string why;
  // The raw member goes to read_pattern, even as nullptr when absent; the reason it gives is then
  // worded with this decoder's prefix by fail.
  if (!read_pattern(v.find("pattern"), pattern, why)) return o.fail(why);
  // Stays empty when the option is absent, in which case matches are deleted.
  std::string content;
  if (!o.utf8_string("content", content)) return false;
  out = detail::make_replace_decoder(std::move(pattern), std::move(content));
  return true;
}

bool build_metaspace(Options& o, std::unique_ptr<Decoder>& out) {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  if (!o.one_char("replacement", replacement)) return false;
  // Older files say add_prefix_space instead of prepend_scheme.
  bool add_prefix_space = true;
  if (!o.boolean("add_prefix_space", add_prefix_space)) return false;
  // The older option only sets the default, so prepend_scheme wins when both are given:
  // add_prefix_space false with prepend_scheme "first" still strips the first token.
  std::string scheme = add_prefix_space ? "always" : "never";
  if (!o.utf8_string("prepend_scheme", scheme)) return false;
  if (scheme != "always" && scheme != "first" && scheme != "never") {
    return o.fail("unknown prepend_scheme: " + scheme);
  }
  bool split = true;  // how the pre-tokenizer cut; decoding does not depend on it
  // Read only for its check: a split that is not a boolean fails the whole decoder.
  if (!o.boolean("split", split)) return false;
  // "always" and "first" decode alike; only "never" keeps the leading space.
  out = detail::make_metaspace_decoder(std::move(replacement), scheme != "never");
  return true;
}

bool build_sequence(Options& o, std::unique_ptr<Decoder>& out) {
  std::vector<std::unique_ptr<Decoder>> steps;
  // Each member goes through build, so a bad one fails with its own type in the message, not
  // "Sequence". An empty list is accepted and gives a decoder that copies its input.
  if (!detail::build_component_list(o, "decoders", build, steps)) return false;
  out = detail::make_sequence_decoder(std::move(steps));
  return true;
}

// Each branch assigns out only after its options have been read, so a failure leaves it as it was.
// Type names are compared exactly, case included.
bool build(const JsonValue& v, std::unique_ptr<Decoder>& out, std::string& err) {
  const std::string* type = detail::component_type(v, "decoder", err);
  if (type == nullptr) return false;
  const std::string& t = *type;
  Options o(v, t, err);
  if (t == "ByteLevel") {
    // add_prefix_space, trim_offsets and use_regex concern encoding only.
    out = detail::make_byte_level_decoder();
    return true;
  }
  if (t == "ByteFallback") {
    out = detail::make_byte_fallback_decoder();
    return true;
  }
  if (t == "Fuse") {
    out = detail::make_fuse_decoder();
    return true;
  }
  if (t == "WordPiece") {
    std::string prefix = "##";
    bool cleanup = true;
    // The || stops at the first failure, so err holds the message of the first bad option.
    if (!o.utf8_string("prefix", prefix) || !o.boolean("cleanup", cleanup)) return false;
    out = detail::make_wordpiece_decoder(std::move(prefix), cleanup);
    return true;
  }
  if (t == "Metaspace") return build_metaspace(o, out);
  if (t == "Strip") {
    std::string content = " ";
    // With both counts left at 0 the decoder passes tokens through unchanged.
    size_t start = 0;
    size_t stop = 0;
    if (!o.one_char("content", content) || !o.count("start", start) || !o.count("stop", stop)) {
      return false;
    }
    out = detail::make_strip_decoder(std::move(content), start, stop);
    return true;
  }
  if (t == "Replace") return build_replace(v, o, out);
  if (t == "BPEDecoder") {
    std::string suffix = "</w>";
    if (!o.utf8_string("suffix", suffix)) return false;
    out = detail::make_bpe_decoder(std::move(suffix));
    return true;
  }
  if (t == "CTC") {
    std::string pad = "<pad>";
    std::string delimiter = "|";
    bool cleanup = true;
    if (!o.utf8_string("pad_token", pad) || !o.utf8_string("word_delimiter_token", delimiter) ||
        !o.boolean("cleanup", cleanup)) {
      return false;
    }
    out = detail::make_ctc_decoder(std::move(pad), std::move(delimiter), cleanup);
    return true;
  }
  if (t == "Sequence") return build_sequence(o, out);
  // Written without fail, so it lacks the "invalid decoder" prefix; a nested member of a Sequence
  // gives the same message.
  err = "unsupported decoder type: " + t;
  return false;
}

}  // namespace

bool read_decoder(detail::JsonScanner& s, std::unique_ptr<Decoder>& out, std::string& err) {
  // Reset first, so a failed read leaves no earlier decoder behind. A null value also ends with
  // out empty, and only the return value tells the two apart.
  out.reset();
  JsonValue v;
  if (!detail::read_component_value(s, "decoder", v, err)) return false;
  // Must come before build, where component_type refuses anything but an object.
  if (v.is_null()) return true;
  return build(v, out, err);
}

}  // namespace quillmere::tokenize
