// Builds a pre-tokenizer from its tokenizer.json value. Options are read
// from a parsed value so their order in the file does not matter; options
// we do not know are ignored, types we do not know are refused.
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/component_options.h"
#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/pre_tokenizers/byte_level.h"
#include "tokenizer/pre_tokenizers/char_splits.h"
#include "tokenizer/pre_tokenizers/metaspace.h"
#include "tokenizer/pre_tokenizers/sequence.h"
#include "tokenizer/pre_tokenizers/split.h"
#include "tokenizer/pre_tokenizers/whitespace.h"

namespace quillmere::tokenize {

namespace {

using detail::JsonValue;

// The shared option reader (an absent member or null keeps the default),
// with the pre-tokenizers' own two kinds of option.
class Options : public detail::ComponentOptions {
 public:
  Options(const JsonValue& v, const std::string& type, std::string& err)
      : ComponentOptions(v, "invalid pre_tokenizer ", type, err) {}

  // A string of exactly one character; `cp` gets its code point.
  bool one_char(const char* key, std::string& out, uint32_t& cp, bool& present) {
    if (!string(key, out, present)) return false;
    if (!present) return true;
    size_t pos = 0;
    if (!next_codepoint(out, pos, cp) || pos != out.size() || !reencodes_identically(out)) {
      return fail(std::string(key) + " must be one character");
    }
    return true;
  }
  bool behavior(SplitBehavior& out, bool required) {
    std::string name;
    bool present = false;
    if (!string("behavior", name, present)) return false;
    if (!present) return required ? fail("missing behavior") : true;
    if (!parse_split_behavior(name, out)) return fail("unknown behavior: " + name);
    return true;
  }
};

bool build(const JsonValue& v, std::unique_ptr<PreTokenizer>& out, std::string& err);

bool build_split(const JsonValue& v, Options& o, std::unique_ptr<PreTokenizer>& out) {
  Pattern pattern;
  std::string why;
  if (!read_pattern(v.find("pattern"), pattern, why)) return o.fail(why);
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  if (!o.behavior(behavior, true) || !o.boolean("invert", invert)) return false;
  out = std::make_unique<SplitPreTokenizer>(std::move(pattern), behavior, invert);
  return true;
}

bool build_metaspace(Options& o, std::unique_ptr<PreTokenizer>& out) {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  uint32_t cp = 0;
  bool present = false;
  if (!o.one_char("replacement", replacement, cp, present)) return false;
  // Older files say add_prefix_space instead of prepend_scheme.
  bool add_prefix_space = true;
  if (!o.boolean("add_prefix_space", add_prefix_space)) return false;
  PrependScheme scheme = add_prefix_space ? PrependScheme::Always : PrependScheme::Never;
  std::string name;
  if (!o.string("prepend_scheme", name, present)) return false;
  if (present) {
    if (name == "always") scheme = PrependScheme::Always;
    else if (name == "first") scheme = PrependScheme::First;
    else if (name == "never") scheme = PrependScheme::Never;
    else return o.fail("unknown prepend_scheme: " + name);
    // As in the home library, a legacy "false" must agree with the scheme.
    if (!add_prefix_space && scheme != PrependScheme::Never) {
      return o.fail("add_prefix_space does not match prepend_scheme");
    }
  }
  bool split = true;
  if (!o.boolean("split", split)) return false;
  out = std::make_unique<MetaspacePreTokenizer>(std::move(replacement), scheme, split);
  return true;
}

bool build_sequence(Options& o, std::unique_ptr<PreTokenizer>& out) {
  std::vector<std::unique_ptr<PreTokenizer>> steps;
  if (!detail::build_component_list(o, "pretokenizers", build, steps)) return false;
  out = std::make_unique<SequencePreTokenizer>(std::move(steps));
  return true;
}

bool build(const JsonValue& v, std::unique_ptr<PreTokenizer>& out, std::string& err) {
  const std::string* type = detail::component_type(v, "pre_tokenizer", err);
  if (type == nullptr) return false;
  const std::string& t = *type;
  Options o(v, t, err);
  if (t == "ByteLevel") {
    ByteLevelOptions options;
    if (!o.boolean("add_prefix_space", options.add_prefix_space) ||
        !o.boolean("use_regex", options.use_regex)) {
      return false;
    }
    bool trim_offsets = true;  // offsets are not reported, so it changes nothing
    if (!o.boolean("trim_offsets", trim_offsets)) return false;
    out = std::make_unique<ByteLevelPreTokenizer>(options);
    return true;
  }
  if (t == "Split") return build_split(v, o, out);
  if (t == "Whitespace") {
    out = std::make_unique<WhitespacePreTokenizer>();
    return true;
  }
  if (t == "WhitespaceSplit") {
    out = std::make_unique<WhitespaceSplitPreTokenizer>();
    return true;
  }
  if (t == "BertPreTokenizer") {
    out = std::make_unique<BertPreTokenizer>();
    return true;
  }
  if (t == "Punctuation") {
    SplitBehavior behavior = SplitBehavior::Isolated;
    if (!o.behavior(behavior, false)) return false;
    out = std::make_unique<PunctuationPreTokenizer>(behavior);
    return true;
  }
  if (t == "Digits") {
    bool individual = false;
    if (!o.boolean("individual_digits", individual)) return false;
    out = std::make_unique<DigitsPreTokenizer>(individual);
    return true;
  }
  if (t == "CharDelimiterSplit") {
    std::string delimiter;
    uint32_t cp = 0;
    bool present = false;
    if (!o.one_char("delimiter", delimiter, cp, present)) return false;
    if (!present) return o.fail("missing delimiter");
    out = std::make_unique<CharDelimiterSplitPreTokenizer>(cp);
    return true;
  }
  if (t == "Metaspace") return build_metaspace(o, out);
  if (t == "Sequence") return build_sequence(o, out);
  err = "unsupported pre_tokenizer type: " + t;
  return false;
}

// A ByteLevel step followed by another step spells its pieces in the
// byte-level alphabet itself, since the next step sees the spelled text;
// the last step leaves that to the model.
void place_byte_mapping(PreTokenizer& p, bool last) {
  if (auto* byte_level = dynamic_cast<ByteLevelPreTokenizer*>(&p)) {
    byte_level->set_map_bytes(!last);
  } else if (auto* sequence = dynamic_cast<SequencePreTokenizer*>(&p)) {
    const auto& steps = sequence->steps();
    for (size_t i = 0; i < steps.size(); ++i) {
      place_byte_mapping(*steps[i], last && i + 1 == steps.size());
    }
    sequence->choose_active_steps();
  }
}

}  // namespace

bool read_pre_tokenizer(detail::JsonScanner& s, std::unique_ptr<PreTokenizer>& out,
                        std::string& err) {
  out.reset();
  JsonValue v;
  if (!detail::read_component_value(s, "pre_tokenizer", v, err)) return false;
  if (v.is_null()) return true;
  std::unique_ptr<PreTokenizer> built;
  if (!build(v, built, err)) return false;
  place_byte_mapping(*built, true);
  out = std::move(built);
  return true;
}

}  // namespace quillmere::tokenize
