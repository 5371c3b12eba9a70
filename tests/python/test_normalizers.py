"""Each normalizer of a tokenizer.json against the format's home library,
`tokenizers`, used as a black box. Files are built with it here: a small
byte-level BPE over the 256 byte symbols with a few merges, carrying the
normalizer under test. The normalized text (Tokenizer.normalize against
normalize_str) and the ids (add_special_tokens=False) must be equal on the
hard strings, on invalid UTF-8 and on a sample of the shared corpus; the
normalizers built on Unicode character data are also compared on every code
point."""
import io
import unicodedata

import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json, corpus_windows

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, Tokenizer, models, pre_tokenizers  # noqa: E402
from tokenizers import normalizers as N  # noqa: E402

from test_text_pipeline import HARD_BYTES, HARD_STRINGS  # noqa: E402

# What normalizers are known to trip on, beyond the pipeline's hard strings.
NORMALIZER_STRINGS = HARD_STRINGS + [
    "ΟΔΥΣΣΕΥΣ Σ ΣΑ aΣ Σ.",
    "İstanbul ıi ß ẞ ǅ ǈ Ǆ ﬃ ﬅ",
    "Å Å Ω Ω ﬀ ① ㍿ ㋿ ½ x² H₂O",
    "한국어 ᄒᆞᆫ 각 가\u11a8",
    "e\u0301\u0301\u0327 a\u0328\u0301 \u0301lead q\u0307\u0323",
    "control\x00\x01\x07\x0b\x0c\x1b\x7f\x85 end",
    "format \u200b\u200c\u200d\u2060\ufeff\u00ad\u061c end",
    "private \ue000\U000f0000 replacement \ufffd noncharacter \ufdd0",
    "   spaces at both ends\u3000\u00a0 ",
    "\r\n\r\n",
    "\t",
    "中文 𠀀 𪜀 𫝀 𫠠 𬺰 丽 ㈠",
    "\u0915\u094d\u0937\u093f \u0d15\u0d4d\u200d\u0d37",
    "x" * 40 + "\u0301" * 10,
    # Marks of different classes with a control between them, which
    # clean_text drops, so they meet (and are reordered) after it.
    "a\u0301\x01\u0327 b\U0001d165\x7f\u0301 c\u0301\x02\U0001d165\u0316 \u05b0\x1b\u0591 d\U0001d16d\x01\U0001d165",
]

WORDS = ["the", " the", "and", " of", "ing", "▁the", "▁", "hello", "world", "ﬁ", "é", "中"]


@pytest.fixture(scope="module")
def sample():
    """Three hundred documents of the shared corpus, cut to 2000 characters."""
    return corpus_windows(300, 2000, seed=2)


def home_tokenizer(normalizer):
    doc = byte_level_bpe_json(WORDS)
    merges = [tuple(m.split(" ")) for m in doc["model"]["merges"]]
    tok = Tokenizer(models.BPE(doc["model"]["vocab"], merges))
    tok.normalizer = normalizer
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    return tok


def both(normalizer, tmp_path, name="normalizer"):
    theirs = home_tokenizer(normalizer)
    path = str(tmp_path / f"{name}.json")
    theirs.save(path)
    return quillmere_cpp.Tokenizer(path), theirs


def assert_same(ours, theirs, texts, ids=True):
    for text in texts:
        expected = theirs.normalizer.normalize_str(text)
        assert ours.normalize(text) == expected, repr(text[:200])
        if ids:
            assert ours.encode(text) == theirs.encode(text, add_special_tokens=False).ids, repr(text[:200])


def assert_same_on_bytes(ours, theirs):
    for raw in HARD_BYTES:
        expected = theirs.encode(raw.decode("utf-8", "replace"), add_special_tokens=False).ids
        assert ours.encode(raw) == expected, raw


BERT = [
    dict(),
    dict(lowercase=False),
    dict(strip_accents=True, lowercase=False),
    dict(strip_accents=False, lowercase=True),
    dict(strip_accents=True, lowercase=True),
    dict(clean_text=False, handle_chinese_chars=False),
    dict(clean_text=True, handle_chinese_chars=False, strip_accents=False, lowercase=False),
    dict(clean_text=False, handle_chinese_chars=True, strip_accents=False, lowercase=False),
]

NORMALIZERS = {
    "NFC": lambda: N.NFC(),
    "NFD": lambda: N.NFD(),
    "NFKC": lambda: N.NFKC(),
    "NFKD": lambda: N.NFKD(),
    "Lowercase": lambda: N.Lowercase(),
    "StripAccents": lambda: N.StripAccents(),
    "Strip": lambda: N.Strip(),
    "StripLeft": lambda: N.Strip(left=True, right=False),
    "StripRight": lambda: N.Strip(left=False, right=True),
    "ReplaceString": lambda: N.Replace(" ", "▁"),
    "ReplaceLongString": lambda: N.Replace("the", "THE ~"),
    "ReplaceEmptyString": lambda: N.Replace("", "-"),
    "ReplaceRegexSpaces": lambda: N.Replace(Regex(" {2,}"), " "),
    "ReplaceRegexClass": lambda: N.Replace(Regex(r"\s+"), " "),
    "ReplaceRegexWords": lambda: N.Replace(Regex(r"(?i)\b(the|and)\b"), "<$1>"),
    "ReplaceRegexEmpty": lambda: N.Replace(Regex(r"x*"), "-"),
    "ReplaceRegexLines": lambda: N.Replace(Regex(r"^\s+|\p{P}$"), "#"),
    "Prepend": lambda: N.Prepend("▁"),
    **{f"Bert{i}": (lambda kw=kw: N.BertNormalizer(**kw)) for i, kw in enumerate(BERT)},
    "SequenceEmpty": lambda: N.Sequence([]),
    "SequenceAccents": lambda: N.Sequence([N.NFD(), N.StripAccents(), N.Lowercase()]),
    "SequenceMetaspace": lambda: N.Sequence([N.Prepend("▁"), N.Replace(" ", "▁")]),
    "SequenceNested": lambda: N.Sequence([
        N.Replace("``", '"'), N.Sequence([N.NFKD(), N.StripAccents()]), N.Lowercase(),
        N.Replace(Regex(" {2,}"), " "), N.Strip()]),
}


# Patterns with an empty match at the start of the text: the home library's
# ByteLevel pre-tokenizer repeats such an insertion at offset 0 in its ids
# (normalize_str does not), so only the normalized text is compared.
EMPTY_MATCH_AT_START = {"ReplaceEmptyString", "ReplaceRegexEmpty"}


@pytest.mark.parametrize("name", sorted(NORMALIZERS))
def test_normalizer_on_hard_strings(tmp_path, name):
    ours, theirs = both(NORMALIZERS[name](), tmp_path, name)
    ids = name not in EMPTY_MATCH_AT_START
    assert_same(ours, theirs, NORMALIZER_STRINGS, ids=ids)
    if ids:
        assert_same_on_bytes(ours, theirs)


@pytest.mark.parametrize("name", sorted(NORMALIZERS))
def test_normalizer_on_corpus_sample(tmp_path, sample, name):
    ours, theirs = both(NORMALIZERS[name](), tmp_path, name)
    assert_same(ours, theirs, sample, ids=False)
    assert_same(ours, theirs, sample[:60], ids=name not in EMPTY_MATCH_AT_START)


def code_points(assigned_only=False):
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        if assigned_only and unicodedata.category(chr(cp)) == "Cn":
            continue
        yield chr(cp)


def assert_same_on_every_code_point(ours, theirs, chars):
    """Code points joined by '|' in runs of 2048; a differing run is narrowed
    down to the first differing code point."""
    chars = list(chars)
    for i in range(0, len(chars), 2048):
        run = chars[i:i + 2048]
        text = "|".join(run)
        if ours.normalize(text) == theirs.normalizer.normalize_str(text):
            continue
        for c in run:
            text = "a" + c + "|"
            assert ours.normalize(text) == theirs.normalizer.normalize_str(text), f"U+{ord(c):04X}"
        pytest.fail(f"runs differ from U+{ord(run[0]):04X} though each code point agrees")


# Lower-casing is compared on the code points Python's own Unicode data
# assigns: the format's home library maps with a newer Unicode version than
# the ICU we link, and letters added since are not cased by ours.
CODE_POINT_NORMALIZERS = ["NFC", "NFD", "NFKC", "NFKD", "Lowercase", "StripAccents"] + [
    f"Bert{i}" for i in range(len(BERT))]


@pytest.mark.parametrize("name", CODE_POINT_NORMALIZERS)
def test_normalizer_on_every_code_point(tmp_path, name):
    ours, theirs = both(NORMALIZERS[name](), tmp_path, name)
    lowercases = name == "Lowercase" or (name.startswith("Bert") and BERT[int(name[4:])].get("lowercase", True))
    assert_same_on_every_code_point(ours, theirs, code_points(assigned_only=lowercases))


def test_strip_removes_exactly_the_white_space(tmp_path):
    ours, theirs = both(N.Strip(), tmp_path)
    candidates = [chr(cp) for cp in range(0x3001) if unicodedata.category(chr(cp))[0] in "ZC"]
    candidates += ["\u180e", "\u200b", "\u2060", "\ufeff"]
    assert_same(ours, theirs, [c + "a" + c + "b" + c for c in candidates], ids=False)


# Precompiled: character maps compiled by sentencepiece from its own rule
# sets and from rule tables written here (multi-code-point sources, rules
# that a cluster only starts with, empty targets, CR LF).

def charsmap_of_model(model):
    """precompiled_charsmap (field 2 of normalizer_spec, field 3) from a
    serialized sentencepiece ModelProto, read with the protobuf wire rules."""
    def varint(buf, i):
        value, shift = 0, 0
        while True:
            b = buf[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value, i

    def fields(buf):
        i = 0
        while i < len(buf):
            key, i = varint(buf, i)
            number, wire = key >> 3, key & 7
            if wire == 0:
                _, i = varint(buf, i)
                yield number, None
            elif wire == 2:
                length, i = varint(buf, i)
                yield number, buf[i:i + length]
                i += length
            elif wire == 1:
                i += 8
                yield number, None
            elif wire == 5:
                i += 4
                yield number, None
            else:
                raise ValueError(f"wire type {wire}")

    for number, value in fields(model):
        if number == 3:
            for inner, blob in fields(value):
                if inner == 2:
                    return bytes(blob)
    return b""


CUSTOM_RULES = [
    ("e", "E"), ("e\u0301", "X"), ("q\u0301\u0301", "Q"), ("z", "Z1"), ("\u0301", "A"),
    ("g\u0301", ""), ("ab", "AB"), ("\r", "R"), ("\r\n", "N"), ("ﬁ", "fi"), ("\u3000", " "),
    ("\U0001F469", "woman"), ("\u0915\u094d", "K"), ("Ａ", "A"),
]


def train_charsmap(tmp_path, **rule_options):
    spm = pytest.importorskip("sentencepiece")
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(["hello world abc the quick brown fox"] * 20), model_writer=model,
        vocab_size=40, hard_vocab_limit=False, minloglevel=2, **rule_options)
    return charsmap_of_model(model.getvalue())


@pytest.fixture(scope="module")
def charsmaps(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("charsmaps")
    rules = tmp / "rules.tsv"
    rules.write_text("".join(" ".join(f"{ord(c):X}" for c in src) + "\t" +
                             " ".join(f"{ord(c):X}" for c in dst) + "\n"
                             for src, dst in CUSTOM_RULES), encoding="utf-8")
    maps = {name: train_charsmap(tmp, normalization_rule_name=name)
            for name in ["nmt_nfkc", "nfkc_cf"]}
    maps["custom"] = train_charsmap(tmp, normalization_rule_tsv=str(rules))
    assert all(maps.values())
    return maps


CHARSMAP_STRINGS = NORMALIZER_STRINGS + [
    "e\u0301 e e\u0301\u0301 q\u0301\u0301 q\u0301 q\u0301\u0301\u0301 z\u0301 xe\u0301\u0301\u0301\u0301",
    "\u0301 ze g\u0301b abc ab\u0301 a\u0301b \r\n \r \r\r\n\n",
    "\U0001F469\u200d\U0001F467 \U0001F469\U0001F3FD \u0915\u094d\u0937 \u0915\u094d",
    "ﬁe\u0301 Ａ\u0301 \u3000\u0301",
]


@pytest.mark.parametrize("name", ["nmt_nfkc", "nfkc_cf", "custom"])
def test_precompiled_against_the_home_library(tmp_path, sample, charsmaps, name):
    ours, theirs = both(N.Precompiled(charsmaps[name]), tmp_path, name)
    assert_same(ours, theirs, CHARSMAP_STRINGS)
    assert_same_on_bytes(ours, theirs)
    assert_same(ours, theirs, sample, ids=False)
    assert_same(ours, theirs, sample[:60])


@pytest.mark.parametrize("name", ["nmt_nfkc", "custom"])
def test_precompiled_on_every_code_point(tmp_path, charsmaps, name):
    ours, theirs = both(N.Precompiled(charsmaps[name]), tmp_path, name)
    assert_same_on_every_code_point(ours, theirs, code_points())


def test_precompiled_in_a_sentencepiece_style_sequence(tmp_path, sample, charsmaps):
    normalizer = N.Sequence([N.Precompiled(charsmaps["nmt_nfkc"]), N.Replace(Regex(" {2,}"), " "),
                             N.Prepend("▁"), N.Replace(" ", "▁")])
    ours, theirs = both(normalizer, tmp_path)
    assert_same(ours, theirs, CHARSMAP_STRINGS + sample[:100])


def test_empty_charsmap_normalizes_nothing(write_tokenizer):
    doc = byte_level_bpe_json(WORDS)
    doc["normalizer"] = {"type": "Precompiled", "precompiled_charsmap": ""}
    ours = quillmere_cpp.Tokenizer(write_tokenizer(doc))
    for text in NORMALIZER_STRINGS:
        assert ours.normalize(text) == text


@pytest.mark.parametrize("normalizer, message", [
    ({"type": "Nmt"}, "unsupported normalizer type: Nmt"),
    ({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "ByteLevel"}]},
     "unsupported normalizer type: ByteLevel"),
    ({"type": "Strip", "strip_left": True}, "normalizer Strip: missing option: strip_right"),
    ({"type": "Replace", "pattern": {"Regex": "[["}, "content": ""}, "normalizer Replace: invalid regex"),
    ({"type": "Precompiled", "precompiled_charsmap": "not base64!"},
     "normalizer Precompiled: precompiled_charsmap is not base64"),
])
def test_unknown_or_bad_normalizers_fail_to_load(write_tokenizer, normalizer, message):
    doc = byte_level_bpe_json(WORDS)
    doc["normalizer"] = normalizer
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[")):
        quillmere_cpp.Tokenizer(write_tokenizer(doc))
