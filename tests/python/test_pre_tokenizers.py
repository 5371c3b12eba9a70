"""Pre-tokenizers against the format's home library, `tokenizers`.

Each case builds a tokenizer.json with `tokenizers` (a small BPE trained on
the corpus sample with the pre-tokenizer under test), loads it here, and
checks that our pieces (Tokenizer.pre_tokenize) equal
`pre_tokenizer.pre_tokenize_str` and that our ids equal `encode` without
special tokens, on hard strings and a sample of the shared corpus.
Class membership (\\s, \\w, \\p{L}, \\p{N}) is checked on every code point
that both libraries' Unicode versions assign.
"""
import json
import random
import unicodedata

import pytest

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, Tokenizer as HfTokenizer, models, pre_tokenizers as pt, trainers

import quillmere_cpp
from conftest import byte_level_bpe_json, corpus_heads


GPT2 = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
          r"|\s*[\r\n]+|\s+(?!\S)|\s+")
O200K = "|".join([
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"\p{N}{1,3}",
    r" ?[^\s\p{L}\p{N}]+[\r\n/]*",
    r"\s*[\r\n]+",
    r"\s+(?!\S)",
    r"\s+",
])

HARD_STRINGS = [
    "",
    " ",
    "a  b   c    d",
    "   leading and trailing   ",
    "line one\r\nline two\r\n\r\n  indented\n\n\n",
    "tabs\tand\t\tmore\t \t",
    "emoji 👍🏽 family 👨‍👩‍👧‍👦 flag 🇫🇷 keycap 1️⃣",
    "中文字符和日本語のテキスト 한국어 문장",
    "combining e\u0301te\u0301 and a\u0308\u0304 and \u0301 alone",
    "full-width ＡＢＣ１２３！ and ｶﾀｶﾅ",
    "ligatures ﬁ ﬂ ﬃ and Ǆ ǅ ǆ",
    "RTL: العربية עברית mixed with English",
    "I'm can't won't WE'LL THEY'RE it'S o'ſ you'D I'M",
    "'''s ''t 're' 'll",
    "digits 1234567890 ٣٤٥ ١٢ ½ ² Ⅻ",
    "x/y//z a/b\r\n/c",
    "HTTPServer McDonald's iPhone XMLHttpRequest",
    "\u3000ideographic\u3000space\u00a0nbsp\u2028sep\u0085nel\u180emvs\u200bzwsp",
    "under_score snake_case __dunder__",
    "punct!!! ??? ... --- ,,, ;;; ((( ))) [[[ ]]] {{{ }}}",
    "a^b`c~d|e\\f@g#h$i%j&k*l",
    "\u2581already\u2581has\u2581metaspace",
    "hello▁world x",
    "\ufffd replacement \ufffd\ufffd",
    "\x00\x01\x1c\x1f control",
    "deva देवनागरी लिपि thai ภาษาไทย",
]


@pytest.fixture(scope="module")
def sample():
    return corpus_heads(300)


# (name, pre-tokenizer factory). Byte-level ones train a byte-level alphabet.
CASES = [
    ("byte_level", lambda: pt.ByteLevel()),
    ("byte_level_no_prefix", lambda: pt.ByteLevel(add_prefix_space=False)),
    ("byte_level_no_regex", lambda: pt.ByteLevel(add_prefix_space=False, use_regex=False)),
    ("byte_level_prefix_no_regex", lambda: pt.ByteLevel(add_prefix_space=True, use_regex=False)),
    ("gpt2_split", lambda: pt.Sequence([pt.Split(Regex(GPT2), "isolated"),
                                        pt.ByteLevel(add_prefix_space=False, use_regex=False)])),
    ("llama3", lambda: pt.Sequence([pt.Split(Regex(CL100K), "isolated"),
                                    pt.ByteLevel(add_prefix_space=False, use_regex=False)])),
    ("o200k", lambda: pt.Sequence([pt.Split(Regex(O200K), "isolated"),
                                   pt.ByteLevel(add_prefix_space=False, use_regex=False)])),
    ("byte_level_then_digits", lambda: pt.Sequence([pt.ByteLevel(add_prefix_space=False),
                                                    pt.Digits(individual_digits=True)])),
    ("whitespace", lambda: pt.Whitespace()),
    ("whitespace_split", lambda: pt.WhitespaceSplit()),
    ("bert", lambda: pt.BertPreTokenizer()),
    ("digits", lambda: pt.Digits(individual_digits=False)),
    ("digits_individual", lambda: pt.Digits(individual_digits=True)),
    ("char_delimiter", lambda: pt.CharDelimiterSplit("e")),
    ("metaspace", lambda: pt.Metaspace()),
    ("metaspace_first", lambda: pt.Metaspace(prepend_scheme="first")),
    ("metaspace_never_nosplit", lambda: pt.Metaspace(prepend_scheme="never", split=False)),
    ("metaspace_replacement", lambda: pt.Metaspace(replacement="_", prepend_scheme="always")),
    ("whitespace_digits_punct", lambda: pt.Sequence([pt.WhitespaceSplit(), pt.Digits(individual_digits=True),
                                                     pt.Punctuation("contiguous")])),
] + [
    (f"punctuation_{b}", (lambda b=b: pt.Punctuation(b)))
    for b in ["removed", "isolated", "merged_with_previous", "merged_with_next", "contiguous"]
] + [
    (f"split_{kind}_{b}_{'inv' if inv else 'fwd'}",
     (lambda p=p, b=b, inv=inv: pt.Split(p, b, invert=inv)))
    for kind, p in [("string", " "), ("regex_ws", Regex(r"\s+")), ("regex_word", Regex(r"\w+")),
                    ("regex_empty", Regex(r"x*")), ("regex_lookahead", Regex(r"(?=[A-Z])")),
                    ("regex_anchor", Regex(r"^\s*|\d$")), ("regex_hex", Regex(r"\h+|[\h_]\w")),
                    ("regex_dotall", Regex(r"(?m)e.{0,3}|(?i:the)"))]
    for b in ["removed", "isolated", "merged_with_previous", "merged_with_next", "contiguous"]
    for inv in [False, True]
]

BYTE_LEVEL = {"byte_level", "byte_level_no_prefix", "byte_level_no_regex", "byte_level_prefix_no_regex",
              "gpt2_split", "llama3", "o200k", "byte_level_then_digits"}


def hf_pieces(pre, text):
    return [piece for piece, _ in pre.pre_tokenize_str(text)]


def build(name, factory, texts, path):
    hf = HfTokenizer(models.BPE(unk_token=None if name in BYTE_LEVEL else "[UNK]"))
    hf.pre_tokenizer = factory()
    trainer_args = dict(vocab_size=600, show_progress=False,
                        special_tokens=[] if name in BYTE_LEVEL else ["[UNK]"])
    if name in BYTE_LEVEL:
        trainer_args["initial_alphabet"] = pt.ByteLevel.alphabet()
    hf.train_from_iterator(texts, trainers.BpeTrainer(**trainer_args))
    hf.save(str(path))
    return hf, quillmere_cpp.Tokenizer(str(path))


@pytest.mark.parametrize("name,factory", CASES, ids=[c[0] for c in CASES])
def test_pieces_and_ids_equal_tokenizers(name, factory, sample, tmp_path):
    hf, ours = build(name, factory, sample[:100], tmp_path / "tok.json")
    pre = hf.pre_tokenizer
    # The many Split variants share their matcher; a smaller sample does.
    docs = sample[:60] if name.startswith("split_") else sample
    for text in HARD_STRINGS + docs:
        assert ours.pre_tokenize(text) == hf_pieces(pre, text), (name, text[:200])
        assert ours.encode(text) == hf.encode(text, add_special_tokens=False).ids, (name, text[:200])


def random_texts(count, seed):
    """Random strings from a mix of scripts, whitespace and punctuation."""
    pools = [
        "'", " ", " \t\n\r\x0b\x0c\x85\xa0\u1680\u180e\u2000\u2028\u3000",
        "strvemldSTRVEMLDſK", "abzAQZéÉßªαΣςдД𝐀", "ǅʰー中日か한اאก𠀀",
        "\u0301\u0308\u094d\ufe0f\u093e\u20dd", "079٣０५Ⅻ〇①¼²",
        "!.,/-(\"#_—「+∑😀👍🏽\u200d©\u200b\ufeff",
    ]
    rng = random.Random(seed)
    return ["".join(rng.choice(rng.choice(pools)) for _ in range(rng.randrange(16)))
            for _ in range(count)]


@pytest.mark.parametrize("pattern", [GPT2, CL100K, O200K], ids=["gpt2", "cl100k", "o200k"])
def test_scanned_patterns_equal_tokenizers_on_random_strings(pattern, write_tokenizer):
    pre = pt.Split(Regex(pattern), "isolated")
    doc = {"version": "1.0", "pre_tokenizer": json.loads(pre.__getstate__()),
           "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}
    ours = quillmere_cpp.Tokenizer(write_tokenizer(doc))
    for text in random_texts(20000, seed=15):
        assert ours.pre_tokenize(text) == hf_pieces(pre, text), repr(text)


def assigned_in_both(cp):
    # Python's tables are the oldest of the three libraries: a character
    # they assign is assigned alike by ICU and by the home library's regex.
    return unicodedata.category(chr(cp)) != "Cn" and not 0xD800 <= cp <= 0xDFFF


@pytest.mark.parametrize("json_pre,hf_pre", [
    ({"type": "Whitespace"}, pt.Whitespace()),
    ({"type": "WhitespaceSplit"}, pt.WhitespaceSplit()),
    ({"type": "BertPreTokenizer"}, pt.BertPreTokenizer()),
    ({"type": "Punctuation", "behavior": "Isolated"}, pt.Punctuation()),
    ({"type": "Digits", "individual_digits": True}, pt.Digits(individual_digits=True)),
    ({"type": "Split", "pattern": {"Regex": CL100K}, "behavior": "Isolated", "invert": False},
     pt.Split(Regex(CL100K), "isolated")),
    ({"type": "Split", "pattern": {"Regex": O200K}, "behavior": "Isolated", "invert": False},
     pt.Split(Regex(O200K), "isolated")),
    ({"type": "Split", "pattern": {"Regex": r"\w+|\s+|\d+|\p{L}+|\p{N}+"}, "behavior": "Isolated",
      "invert": False}, pt.Split(Regex(r"\w+|\s+|\d+|\p{L}+|\p{N}+"), "isolated")),
], ids=["whitespace", "whitespace_split", "bert", "punctuation", "digits", "cl100k", "o200k", "classes"])
def test_classes_agree_on_every_assigned_code_point(json_pre, hf_pre, write_tokenizer):
    doc = {"version": "1.0", "pre_tokenizer": json_pre,
           "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}
    ours = quillmere_cpp.Tokenizer(write_tokenizer(doc))
    cps = [cp for cp in range(0x110000) if assigned_in_both(cp)]
    # Each code point between two fixed neighbours, so its class decides
    # the cut: "a" + cp + " " + cp + "1" + cp + "!".
    for start in range(0, len(cps), 4000):
        text = "".join(f"a{chr(cp)} {chr(cp)}1{chr(cp)}!" for cp in cps[start:start + 4000])
        assert ours.pre_tokenize(text) == hf_pieces(hf_pre, text), hex(cps[start])


def test_metaspace_first_only_at_the_start_of_the_input(tmp_path):
    hf = HfTokenizer(models.BPE(unk_token="[UNK]"))
    hf.pre_tokenizer = pt.Metaspace(prepend_scheme="first")
    hf.train_from_iterator(["hello world <x> again"] * 5,
                           trainers.BpeTrainer(vocab_size=200, show_progress=False, special_tokens=["[UNK]"]))
    hf.add_tokens([tokenizers.AddedToken("<x>", normalized=False)])
    hf.save(str(tmp_path / "tok.json"))
    ours = quillmere_cpp.Tokenizer(str(tmp_path / "tok.json"))
    for text in ["hello world", "<x>hello world", "hello<x>world", "hello <x> world", " hello"]:
        assert ours.encode(text) == hf.encode(text, add_special_tokens=False).ids, text


@pytest.mark.parametrize("name", ["llama3", "metaspace", "whitespace", "bert"])
def test_invalid_utf8_cuts_as_its_replacement_decoding(name, sample, tmp_path):
    factory = dict(CASES)[name]
    hf, ours = build(name, factory, sample[:50], tmp_path / "tok.json")
    damaged = [b"x\xc3Ay", b"end \xf0\x9f\x98", b"\xf0\x9f\x98 abc", b"caf\xc3\xa9 \xff\xfe ok",
               b"I\xe2\x80m \xed\xa0\x80can't", b"\x80\xbf  lone\r\n\xc0\xaf"]
    for raw in damaged:
        text = raw.decode("utf-8", "replace")
        assert ours.encode(raw) == hf.encode(text, add_special_tokens=False).ids, raw


def test_unknown_types_and_bad_options_fail_to_load(write_tokenizer):
    model = {"type": "BPE", "vocab": {"a": 0}, "merges": []}
    bad = [
        ({"type": "UnicodeScripts"}, "unsupported pre_tokenizer type: UnicodeScripts"),
        ({"type": "Sequence", "pretokenizers": [{"type": "FixedLength", "length": 3}]},
         "unsupported pre_tokenizer type: FixedLength"),
        ({"type": "Split", "pattern": {"Regex": "(?<"}, "behavior": "Isolated"}, "invalid pre_tokenizer Split"),
        ({"type": "Split", "pattern": {"String": "x"}, "behavior": "Sometimes"},
         "invalid pre_tokenizer Split: unknown behavior: Sometimes"),
    ]
    for pre, message in bad:
        with pytest.raises(RuntimeError, match=message):
            quillmere_cpp.Tokenizer(write_tokenizer({"version": "1.0", "pre_tokenizer": pre, "model": model}))
    ours = quillmere_cpp.Tokenizer(write_tokenizer({"version": "1.0", "pre_tokenizer": None, "model": model}))
    assert ours.pre_tokenize("a b") == ["a b"]


def test_a_bare_byte_level_keeps_the_whitespace_run_cut(tmp_path, sample):
    # The form our first trainer wrote: no add_prefix_space, no use_regex.
    words = ["the", " the", " of", "ing", " and", "tion"]
    declared = byte_level_bpe_json(words)
    bare = dict(declared, pre_tokenizer={"type": "ByteLevel"})
    paths = {}
    for name, doc in [("declared", declared), ("bare", bare)]:
        paths[name] = tmp_path / f"{name}.json"
        paths[name].write_text(json.dumps(doc), encoding="utf-8")
    ours_declared = quillmere_cpp.Tokenizer(str(paths["declared"]))
    ours_bare = quillmere_cpp.Tokenizer(str(paths["bare"]))
    for text in sample[:200] + ["  two spaces", "it's 123", "tabs\tand\nlines"]:
        assert ours_bare.encode(text) == ours_declared.encode(text), text[:60]
    # With the key, the format's meaning: the GPT-2 cut with a prefix space.
    keyed = dict(declared, pre_tokenizer={"type": "ByteLevel", "add_prefix_space": True})
    paths["keyed"] = tmp_path / "keyed.json"
    paths["keyed"].write_text(json.dumps(keyed), encoding="utf-8")
    assert quillmere_cpp.Tokenizer(str(paths["keyed"])).pre_tokenize("it's") == ["Ġit", "'s"]
