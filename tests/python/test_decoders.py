"""Decoding follows the file's decoder, as the format's home library does.

Each file is built here with `tokenizers`; our decode must equal theirs on
the same ids. Decoders are checked on generated token lists (a vocabulary
of awkward token texts, random id sequences) and on real files trained on a
sample of the shared corpus.
"""
import random

import pytest

import quillmere_cpp
from conftest import corpus_heads

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import AddedToken, Regex, decoders, models, normalizers, pre_tokenizers, trainers  # noqa: E402


HARD_STRINGS = [
    "Hello world, this is fine.",
    "  runs   of spaces\tand\ttabs\r\nCRLF\n",
    "emoji 👍🏽 👨‍👩‍👧 and CJK 日本語の文章 한국어",
    "combining e\u0301 and full-width ＡＢＣ１２３ ligature ﬁ",
    "RTL שלום עולם مرحبا",
    "don't I'M we'll THEY'RE it's",
    "digits 1234567 3.14159",
    "do not . , ! ? ' s n't 'm 've 're",
]


@pytest.fixture(scope="module")
def sample():
    return corpus_heads(300)


def save_and_load(theirs, tmp_path, name):
    path = str(tmp_path / f"{name}.json")
    theirs.save(path)
    return quillmere_cpp.Tokenizer(path), tokenizers.Tokenizer.from_file(path)


def assert_same_decode(ours, theirs, id_lists, skip_special=False):
    for ids in id_lists:
        expected = theirs.decode(ids, skip_special_tokens=skip_special)
        got = ours.decode(ids, skip_special_tokens=skip_special, clean_up_tokenization_spaces=False)
        assert got == expected, ids


# --- every decoder on generated token lists ----------------------------------------

# Token texts that exercise the rules: prefixes and suffixes in and out of
# place, replacement characters, byte tokens of every kind, cleanup targets,
# padding and delimiters, characters inside and outside the byte alphabet.
TOKEN_TEXTS = [
    "a", "b", "hello", "##", "##a", "###b", "a##b", "@@", "@@x", "x@@", "</w>", "lo</w>",
    "x</w>y</w>", "▁", "▁▁", "▁a", "a▁", "▁a▁b", "_", "_x", " ", "  ", " a", "a ", ".", " .",
    " ?", "!", ",", "'", " ' ", "n't", " n't", "'m", "'s", "'ve", "'re", " do not", "do",
    "not", "<pad>", "|", "||", "a|b", "<0x41>", "<0xC3>", "<0xA9>", "<0xE6>", "<0x97>",
    "<0xA5>", "<0xF0>", "<0x9F>", "<0x0a>", "<0xff>", "<0x+A>", "<0X41>", "<0x6>", "<0x041>",
    "Ġ", "Ġworld", "Ã", "©", "ü", "Ā", "日本", "é", "🎉", "<s>", "</s>", "[CLS]",
]

DECODERS = {
    "byte_level": lambda: decoders.ByteLevel(),
    "wordpiece": lambda: decoders.WordPiece(),
    "wordpiece_no_cleanup": lambda: decoders.WordPiece(cleanup=False),
    "wordpiece_at_prefix": lambda: decoders.WordPiece(prefix="@@", cleanup=True),
    "wordpiece_empty_prefix": lambda: decoders.WordPiece(prefix="", cleanup=False),
    "metaspace_always": lambda: decoders.Metaspace(),
    "metaspace_first": lambda: decoders.Metaspace(prepend_scheme="first"),
    "metaspace_never": lambda: decoders.Metaspace(prepend_scheme="never"),
    "metaspace_underscore": lambda: decoders.Metaspace(replacement="_", split=False),
    "byte_fallback": lambda: decoders.ByteFallback(),
    "fuse": lambda: decoders.Fuse(),
    "strip_left": lambda: decoders.Strip(" ", 1, 0),
    "strip_both": lambda: decoders.Strip("▁", 2, 1),
    "replace_string": lambda: decoders.Replace("▁", " "),
    "replace_empty_string": lambda: decoders.Replace("", "-"),
    "replace_regex": lambda: decoders.Replace(Regex(r"#+|\s"), "+"),
    "replace_regex_anchor": lambda: decoders.Replace(Regex("^##"), ""),
    "bpe_suffix": lambda: decoders.BPEDecoder(),
    "bpe_other_suffix": lambda: decoders.BPEDecoder(suffix="@@"),
    "bpe_empty_suffix": lambda: decoders.BPEDecoder(suffix=""),
    "ctc": lambda: decoders.CTC(),
    "ctc_no_cleanup": lambda: decoders.CTC(cleanup=False),
    "ctc_other_tokens": lambda: decoders.CTC(pad_token="a", word_delimiter_token="▁"),
    "llama2_chain": lambda: decoders.Sequence([
        decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse(), decoders.Strip(" ", 1, 0)]),
    "nested_sequence": lambda: decoders.Sequence([
        decoders.Sequence([decoders.ByteFallback(), decoders.Metaspace()]), decoders.WordPiece()]),
    "empty_sequence": lambda: decoders.Sequence([]),
}


def strip_would_overlap(decoder_name, tokens):
    """The home library panics when Strip's two cuts would overlap (a token
    made only of the content character, too short for both); we keep such a
    token's cuts apart instead, so those lists are not compared."""
    if decoder_name != "strip_both":
        return False
    return any(t and set(t) == {"▁"} and len(t) < 3 for t in tokens)


@pytest.mark.parametrize("name", sorted(DECODERS))
def test_decoder_equals_home_library_on_generated_token_lists(tmp_path, name):
    vocab = {t: i for i, t in enumerate(TOKEN_TEXTS)}
    theirs = tokenizers.Tokenizer(models.WordLevel(vocab, unk_token="a"))
    theirs.decoder = DECODERS[name]()
    path = str(tmp_path / "wordlevel.json")
    theirs.save(path)
    ours = quillmere_cpp.Tokenizer(path)
    rng = random.Random(name)
    lists = [[i] for i in range(len(TOKEN_TEXTS))] + [[]]
    lists += [[rng.randrange(len(TOKEN_TEXTS)) for _ in range(rng.randrange(1, 12))] for _ in range(1500)]
    compared = 0
    for ids in lists:
        tokens = [TOKEN_TEXTS[i] for i in ids]
        if strip_would_overlap(name, tokens):
            continue
        expected = theirs.decode(ids, skip_special_tokens=False)
        assert ours.decode(ids, clean_up_tokenization_spaces=False) == expected, tokens
        compared += 1
    assert compared > 1000


def test_strip_keeps_overlapping_cuts_apart(write_tokenizer):
    # Where the home library fails, a token of content characters only loses
    # as many as it has.
    doc = {"decoder": {"type": "Strip", "content": "▁", "start": 2, "stop": 2},
           "pre_tokenizer": None, "model": {"type": "BPE", "vocab": {"▁": 0, "▁▁▁": 1, "x": 2}, "merges": []}}
    ours = quillmere_cpp.Tokenizer(write_tokenizer(doc))
    assert ours.decode([0, 2, 1], clean_up_tokenization_spaces=False) == "x"


# --- real files: the widely used combinations, trained on the corpus ----------------


def trained(style, texts):
    specials = ["<s>", "</s>", "<unk>", "[CLS]", "[SEP]", "[UNK]"]
    if style == "gpt2":
        theirs = tokenizers.Tokenizer(models.BPE())
        theirs.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        theirs.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=800, special_tokens=specials, show_progress=False,
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    elif style == "bert":
        theirs = tokenizers.Tokenizer(models.WordPiece(unk_token="[UNK]"))
        theirs.normalizer = normalizers.BertNormalizer(lowercase=False)
        theirs.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
        theirs.decoder = decoders.WordPiece()
        trainer = trainers.WordPieceTrainer(vocab_size=800, special_tokens=specials, show_progress=False)
    elif style == "wordpiece_at":
        theirs = tokenizers.Tokenizer(models.WordPiece(unk_token="[UNK]", continuing_subword_prefix="@@"))
        theirs.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
        theirs.decoder = decoders.WordPiece(prefix="@@")
        trainer = trainers.WordPieceTrainer(vocab_size=800, special_tokens=specials, show_progress=False,
                                            continuing_subword_prefix="@@")
    elif style == "clip":
        theirs = tokenizers.Tokenizer(models.BPE(end_of_word_suffix="</w>"))
        theirs.normalizer = normalizers.Lowercase()
        theirs.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        theirs.decoder = decoders.BPEDecoder(suffix="</w>")
        trainer = trainers.BpeTrainer(vocab_size=800, special_tokens=specials, show_progress=False,
                                      end_of_word_suffix="</w>")
    else:  # sentencepiece
        theirs = tokenizers.Tokenizer(models.Unigram())
        theirs.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="always")
        theirs.decoder = decoders.Metaspace(prepend_scheme="always")
        trainer = trainers.UnigramTrainer(vocab_size=2000, special_tokens=specials, unk_token="<unk>",
                                          show_progress=False)
    theirs.train_from_iterator(texts, trainer)
    theirs.add_tokens([AddedToken("ü", special=False)])
    return theirs


@pytest.mark.parametrize("style", ["gpt2", "bert", "wordpiece_at", "clip", "sentencepiece"])
def test_trained_files_decode_as_the_home_library(tmp_path, sample, style):
    ours, theirs = save_and_load(trained(style, sample), tmp_path, style)
    texts = sample[:60] + HARD_STRINGS
    id_lists = [theirs.encode(t, add_special_tokens=False).ids for t in texts]
    assert_same_decode(ours, theirs, id_lists)
    # Cut anywhere, even inside a character: byte-level pieces become U+FFFD
    # as theirs do.
    rng = random.Random(style)
    cuts = [ids[rng.randrange(len(ids) + 1):] for ids in id_lists if ids]
    assert_same_decode(ours, theirs, cuts)


def test_at_prefix_is_not_hash_marks(tmp_path, sample):
    ours, theirs = save_and_load(trained("wordpiece_at", sample), tmp_path, "at")
    ids = theirs.encode("hello worlds", add_special_tokens=False).ids
    assert ours.decode(ids, clean_up_tokenization_spaces=False) == "hello worlds"


# --- skip_special_tokens ----------------------------------------------------------------


def test_skip_special_tokens_skips_the_files_special_added_tokens(tmp_path):
    vocab = {"a": 0, "b": 1, "<s>": 2, "<pad>": 3}
    theirs = tokenizers.Tokenizer(models.BPE(vocab=vocab, merges=[]))
    theirs.add_special_tokens(["[X]"])
    theirs.add_tokens([AddedToken("[Y]", special=False)])
    theirs.decoder = decoders.WordPiece(cleanup=False)
    ours, theirs = save_and_load(theirs, tmp_path, "specials")
    x, y = ours.token_to_id("[X]"), ours.token_to_id("[Y]")
    for ids in ([0, x, 1, y, 2, 3], [x, x], [2, y]):
        assert_same_decode(ours, theirs, [ids], skip_special=True)
        assert_same_decode(ours, theirs, [ids], skip_special=False)
    # The file marks [X] special, so "<s>" is text like any other.
    assert ours.decode([2, x, 0], skip_special_tokens=True) == "<s> a"


def test_skipping_follows_the_files_added_tokens_list(write_tokenizer):
    tokenizers = pytest.importorskip("tokenizers")
    # A list that marks none special (a SentencePiece-style file): nothing is
    # skipped, as in the format's home library.
    doc = {"version": "1.0", "truncation": None, "padding": None, "normalizer": None,
           "post_processor": None, "decoder": {"type": "Fuse"}, "pre_tokenizer": None,
           "added_tokens": [{"id": 3, "content": "[Y]", "special": False, "single_word": False,
                             "lstrip": False, "rstrip": False, "normalized": False}],
           "model": {"type": "BPE", "vocab": {"a": 0, "</s>": 1, "<pad>": 2}, "merges": []}}
    path = write_tokenizer(doc)
    ours = quillmere_cpp.Tokenizer(path)
    theirs = tokenizers.Tokenizer.from_file(path)
    ids = [0, 1, 3, 2, 0]
    assert ours.decode(ids, skip_special_tokens=True) == "a</s>[Y]<pad>a" == \
        theirs.decode(ids, skip_special_tokens=True)
    assert ours.decode(ids) == "a</s>[Y]<pad>a"
    # Without any list, the six fixed names stay out.
    del doc["added_tokens"]
    bare = quillmere_cpp.Tokenizer(write_tokenizer(doc))
    assert bare.decode([0, 1, 2, 0], skip_special_tokens=True) == "aa"


def test_file_without_decoder_keeps_the_built_in_decoding(write_tokenizer):
    doc = {"pre_tokenizer": {"type": "WhitespaceSplit"},
           "model": {"type": "WordPiece", "unk_token": "[UNK]",
                     "vocab": {"[UNK]": 0, "un": 1, "##aff": 2, "hello": 3, "world": 4}}}
    ours = quillmere_cpp.Tokenizer(write_tokenizer(doc))
    assert ours.decode([1, 2, 3, 4]) == "unaffhelloworld"


@pytest.mark.parametrize("decoder, message", [
    ({"type": "Mystery"}, "unsupported decoder type: Mystery"),
    ({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Odd"}]}, "unsupported decoder type: Odd"),
    ({"type": "Strip", "content": "ab", "start": 1, "stop": 0}, "invalid decoder Strip: content must be one character"),
    ({"type": "Strip", "content": "a", "start": -1, "stop": 0}, "invalid decoder Strip: start must be a count"),
    ({"type": "Metaspace", "replacement": ""}, "invalid decoder Metaspace: replacement must be one character"),
    ({"type": "Metaspace", "prepend_scheme": "sometimes"}, "invalid decoder Metaspace: unknown prepend_scheme: sometimes"),
    ({"type": "Replace", "pattern": "a", "content": ""},
     'invalid decoder Replace: pattern must be {"String": ...} or {"Regex": ...}'),
    ({"type": "WordPiece", "cleanup": "yes"}, "invalid decoder WordPiece: cleanup must be true or false"),
    ({"type": "Sequence"}, "invalid decoder Sequence: decoders must be a list"),
])
def test_bad_decoders_fail_to_load_naming_them(write_tokenizer, decoder, message):
    doc = {"decoder": decoder, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}
    with pytest.raises(RuntimeError) as info:
        quillmere_cpp.Tokenizer(write_tokenizer(doc))
    assert str(info.value) == message
