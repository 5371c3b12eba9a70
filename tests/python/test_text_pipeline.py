"""The text pipeline of a loaded tokenizer.json (added tokens, normalizer,
pre-tokenizer, model) against the format's home library, `tokenizers`, used
as a black box: files are built with it here, and ids must be equal
(add_special_tokens=False). Also: what the reader refuses, the nulls it
accepts, and the files our own trainer writes read back by `tokenizers`."""
import json
import random

import pytest

import quillmere_cpp
from conftest import WHITESPACE_PIECE, corpus_windows, quiet_train_config

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import AddedToken, Regex, decoders, models, normalizers, pre_tokenizers, trainers  # noqa: E402


# The hard cases the format is known for; each must give the same ids.
HARD_STRINGS = [
    "",
    " ",
    "     ",
    "a    b     c",
    "  leading and trailing  ",
    "line one\r\nline two\r\n\r\n",
    "tab\tseparated\t\tvalues\t",
    "\n\n\nparagraph\n\n",
    "family 👨‍👩‍👧‍👦 thumbs 👍🏽 flag 🏳️‍🌈",
    "中文分词测试，日本語のテキスト、한국어 문장",
    "combining e\u0301 a\u0308 n\u0303 \u0915\u094d\u0937",
    "ｆｕｌｌ－ｗｉｄｔｈ　ＡＢＣ　１２３",
    "ligatures ﬁ ﬂ ﬀ ﬃ Æ œ",
    "RTL: مرحبا بالعالم שלום עולם",
    "contractions: don't I'm we'll they've she'd IT'S DON'T WE'RE",
    "digits 1234567890 3.14159 1,000,000 ٣٤٥",
    "mixed\u00a0no-break\u2009thin\u3000ideographic\u180emongolian\u2028line",
    "url https://example.com/path?q=1&r=2#frag",
    "code: def f(x):\n    return x**2  # square",
    "a word longer than WordPiece spells: " + "supercalifragilistic" * 8 + " end",
]

# Bytes that are not UTF-8: we read each maximal ill-formed subpart as
# U+FFFD, as Python's "replace" does.
HARD_BYTES = [
    b"bad \xff byte",
    b"cut \xe2\x82 sequence",
    b"\xc0\xaf overlong \xed\xa0\x80 surrogate",
    b"\xf0\x9f\x98 broken emoji \xf0\x9f\x98\x80 whole",
]


@pytest.fixture(scope="module")
def sample():
    """A few hundred documents of the shared corpus, cut to a few thousand
    characters each so the comparison stays quick."""
    return corpus_windows(300, 3000, seed=15)


def assert_same_ids(ours, theirs, texts):
    for text in texts:
        expected = theirs.encode(text.decode("utf-8", "replace") if isinstance(text, bytes) else text,
                                 add_special_tokens=False).ids
        got = ours.encode(text)
        assert got == expected, text[:200]


def save_and_load(theirs, tmp_path, name):
    path = str(tmp_path / f"{name}.json")
    theirs.save(path)
    return quillmere_cpp.Tokenizer(path)


# --- added tokens --------------------------------------------------------------

ADDED = [
    AddedToken("<|endoftext|>", special=True, normalized=False),
    AddedToken("<s>", special=True, normalized=False),
    AddedToken("[MASK]", special=True, lstrip=True, normalized=False),
    AddedToken("<end>", rstrip=True, normalized=False),
    AddedToken("ab", single_word=True, normalized=False),
    AddedToken("ing", normalized=False),
    AddedToken("hello", normalized=True),
    AddedToken("hello world", normalized=False),
    AddedToken("<|end", normalized=False),  # a prefix of another token: longest wins
]

ADDED_STRINGS = [
    "the<|endoftext|>end",
    "<|endoftext|><|endoftext|><s>",
    "<|end of it <|endoftext",
    "singing[MASK]ing",
    "x   [MASK]  y\t[MASK]",
    "<end>   \n y <end>",
    "ab abc ab. (ab) xab ab_ 1ab éab ²ab",
    "hello worldly hello",
    "  <s>  ",
]


def with_added_tokens(theirs):
    theirs.add_special_tokens([t for t in ADDED if t.special])
    theirs.add_tokens([t for t in ADDED if not t.special])
    return theirs


def inject(docs, tokens, seed=3):
    """Documents with added tokens written into them at random places, also
    inside words."""
    rng = random.Random(seed)
    out = []
    for doc in docs[:80]:
        chars = list(doc[:1500])
        for _ in range(6):
            chars.insert(rng.randrange(len(chars) + 1), rng.choice(tokens))
        out.append("".join(chars))
    return out


def our_kind_of_byte_level_bpe(texts, vocab_size=600):
    """A byte-level BPE trained by `tokenizers` with the cut our trainer
    declares, so the reader's built-in cut runs."""
    theirs = tokenizers.Tokenizer(models.BPE())
    theirs.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(WHITESPACE_PIECE), "isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    theirs.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    theirs.train_from_iterator(texts, trainer)
    return theirs


def test_added_tokens_split_as_the_format_defines(tmp_path, sample):
    theirs = with_added_tokens(our_kind_of_byte_level_bpe(sample))
    ours = save_and_load(theirs, tmp_path, "added")
    tokens = [t.content for t in ADDED]
    assert_same_ids(ours, theirs, ADDED_STRINGS + HARD_STRINGS + HARD_BYTES)
    assert_same_ids(ours, theirs, inject(sample, tokens))
    # An added token is one id wherever it stands.
    eot = ours.token_to_id("<|endoftext|>")
    assert ours.encode("a<|endoftext|>b").count(eot) == 1


def test_many_added_tokens(tmp_path, sample):
    theirs = our_kind_of_byte_level_bpe(sample)
    rng = random.Random(5)
    words = sorted({w for doc in sample for w in doc.split() if 3 <= len(w) <= 12})
    chosen = rng.sample(words, 2000)
    theirs.add_tokens([AddedToken(w, normalized=False) for w in chosen])
    ours = save_and_load(theirs, tmp_path, "many")
    assert_same_ids(ours, theirs, sample[:60] + HARD_STRINGS)


def test_without_added_tokens_a_marker_is_text(tmp_path, sample):
    theirs = our_kind_of_byte_level_bpe(sample)
    ours = save_and_load(theirs, tmp_path, "plain")
    assert_same_ids(ours, theirs, ["the<|endoftext|>end", "<s>x</s>"])


# --- what the reader accepts and refuses ------------------------------------------


def test_nulls_written_by_the_home_library_load(tmp_path):
    vocab = {"a": 0, "b": 1, "ab": 2}
    theirs = tokenizers.Tokenizer(models.BPE(vocab=vocab, merges=[("a", "b")]))
    path = str(tmp_path / "nulls.json")
    theirs.save(path)
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    assert doc["model"]["unk_token"] is None and doc["normalizer"] is None  # what this test is about
    ours = quillmere_cpp.Tokenizer(path)
    # No pre-tokenizer: the text is one piece, as the format means.
    for text in ["ab", "abab", "a b", "ba"]:
        assert ours.encode(text) == theirs.encode(text, add_special_tokens=False).ids
    assert ours.pre_tokenize("a b") == ["a b"]


def component_doc(**overrides):
    doc = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
           "normalizer": None, "pre_tokenizer": None, "post_processor": None, "decoder": None,
           "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}
    doc.update(overrides)
    return doc


@pytest.mark.parametrize("overrides, message", [
    ({"model": {"type": "Mystery", "vocab": {"a": 0}}}, "unsupported model type: Mystery"),
    ({"normalizer": {"type": "Mystery"}}, "unsupported normalizer type: Mystery"),
    ({"pre_tokenizer": {"type": "Mystery"}}, "unsupported pre_tokenizer type: Mystery"),
    ({"decoder": {"type": "Mystery"}}, "unsupported decoder type: Mystery"),
    ({"post_processor": {"type": "Mystery"}}, "unsupported post_processor type: Mystery"),
    ({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "dropout": 0.25}},
     "unsupported BPE option: dropout"),
])
def test_unknown_components_fail_to_load_naming_them(write_tokenizer, overrides, message):
    path = write_tokenizer(component_doc(**overrides))
    with pytest.raises(RuntimeError) as info:
        quillmere_cpp.Tokenizer(path)
    assert str(info.value) == message


def test_word_level_from_the_home_library_loads(tmp_path):
    theirs = tokenizers.Tokenizer(models.WordLevel({"a": 0, "[UNK]": 1}, unk_token="[UNK]"))
    theirs.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    ours = save_and_load(theirs, tmp_path, "wordlevel")
    assert_same_ids(ours, theirs, ["a b a", "", "aa a"])


def test_every_decoder_and_post_processor_of_the_format_loads(tmp_path):
    theirs = tokenizers.Tokenizer(models.BPE(vocab={"a": 0, "b": 1}, merges=[]))
    from tokenizers import processors
    theirs.decoder = decoders.Sequence([
        decoders.BPEDecoder(), decoders.ByteFallback(), decoders.ByteLevel(), decoders.CTC(),
        decoders.Fuse(), decoders.Metaspace(), decoders.Replace("a", "b"), decoders.Strip(" ", 1, 0),
        decoders.WordPiece()])
    theirs.post_processor = processors.Sequence([
        processors.ByteLevel(), processors.TemplateProcessing(single="$A b", special_tokens=[("b", 1)]),
        processors.BertProcessing(("b", 1), ("a", 0)), processors.RobertaProcessing(("b", 1), ("a", 0))])
    ours = save_and_load(theirs, tmp_path, "components")
    assert ours.encode("ab") == theirs.encode("ab", add_special_tokens=False).ids


# --- files our trainer writes ----------------------------------------------------


@pytest.fixture(scope="module")
def sample_file(tmp_path_factory, sample):
    path = tmp_path_factory.mktemp("corpus") / "sample.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for doc in sample:
            f.write(json.dumps({"text": doc}) + "\n")
    return str(path)


@pytest.mark.parametrize("kind", ["byte_bpe", "bpe", "wordpiece", "unigram"])
def test_trained_files_give_our_ids_in_the_home_library(tmp_path, sample, sample_file, kind):
    cfg = quiet_train_config(tmp_path, getattr(quillmere_cpp.TrainerKind, kind), 800)
    quillmere_cpp.train(cfg, [sample_file])
    ours = quillmere_cpp.Tokenizer(cfg.output_json)
    theirs = tokenizers.Tokenizer.from_file(cfg.output_json)
    texts = sample + HARD_STRINGS + HARD_BYTES
    assert_same_ids(ours, theirs, texts)
    # Both libraries decode our ids to the same text.
    for text in sample[:40] + HARD_STRINGS:
        ids = ours.encode(text)
        assert ours.decode(ids, clean_up_tokenization_spaces=False) == theirs.decode(
            ids, skip_special_tokens=False), text[:200]


def test_trained_byte_level_file_keeps_the_fast_cut(tmp_path, sample_file):
    cfg = quiet_train_config(tmp_path, quillmere_cpp.TrainerKind.byte_bpe, 400)
    quillmere_cpp.train(cfg, [sample_file])
    ours = quillmere_cpp.Tokenizer(cfg.output_json)
    theirs = tokenizers.Tokenizer.from_file(cfg.output_json)
    for text in HARD_STRINGS:
        expected = [piece for piece, _ in theirs.pre_tokenizer.pre_tokenize_str(text)]
        assert ours.pre_tokenize(text) == expected, text


# --- whole pipelines in the styles users bring ---------------------------------------

CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
          r"|\s*[\r\n]+|\s+(?!\S)|\s+")
CLIP = r"'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"


def styled(style, texts):
    """A small model trained by `tokenizers` in the shape of a widely used
    file: GPT-2, RoBERTa, Llama-3, CLIP (byte-level BPE), BERT (WordPiece) and a
    SentencePiece conversion (Unigram with Metaspace)."""
    specials = ["<|endoftext|>", "[CLS]", "[SEP]", "[MASK]", "[UNK]"]
    if style == "clip":
        theirs = tokenizers.Tokenizer(models.BPE(end_of_word_suffix="</w>"))
        theirs.normalizer = normalizers.Sequence([
            normalizers.NFC(), normalizers.Replace(Regex(r"\s+"), " "), normalizers.Lowercase()])
        theirs.pre_tokenizer = pre_tokenizers.Sequence([
            pre_tokenizers.Split(Regex(CLIP), "removed", invert=True),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
        theirs.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=1200, special_tokens=specials, show_progress=False,
                                      end_of_word_suffix="</w>",
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    elif style in ("gpt2", "roberta", "llama3"):
        theirs = tokenizers.Tokenizer(models.BPE())
        if style == "llama3":
            theirs.pre_tokenizer = pre_tokenizers.Sequence([
                pre_tokenizers.Split(Regex(CL100K), "isolated"),
                pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
            theirs.model = models.BPE(ignore_merges=True)
        else:
            theirs.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=style == "roberta")
        theirs.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=800, special_tokens=specials, show_progress=False,
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    elif style == "bert":
        theirs = tokenizers.Tokenizer(models.WordPiece(unk_token="[UNK]"))
        theirs.normalizer = normalizers.BertNormalizer(lowercase=True)
        theirs.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
        theirs.decoder = decoders.WordPiece()
        trainer = trainers.WordPieceTrainer(vocab_size=800, special_tokens=specials,
                                            show_progress=False)
    else:
        theirs = tokenizers.Tokenizer(models.Unigram())
        theirs.normalizer = normalizers.Sequence([normalizers.NFKC(), normalizers.Replace(Regex(" {2,}"), " ")])
        theirs.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="first")
        theirs.decoder = decoders.Metaspace(prepend_scheme="first")
        trainer = trainers.UnigramTrainer(vocab_size=5000, special_tokens=specials, unk_token="[UNK]",
                                          show_progress=False)
    theirs.train_from_iterator(texts, trainer)
    # Tokens that must be cut out before normalization, and one that matches
    # on the normalized text.
    theirs.add_tokens([AddedToken("Hello World", normalized=True), AddedToken("ing", normalized=False)])
    return theirs


STYLE_STRINGS = [
    "[CLS] first [SEP] second [SEP]",
    "<|endoftext|>After a marker",
    "x<|endoftext|> y<|endoftext|>",
    "hello world, HELLO WORLD, Hello World!",
    "singing and ringing",
    "a [MASK] here",
]


@pytest.mark.parametrize("style", ["gpt2", "roberta", "llama3", "clip", "bert", "sentencepiece"])
def test_styles_users_bring_give_the_home_librarys_ids(tmp_path, sample, style):
    ours = save_and_load(styled(style, sample), tmp_path, style)
    # The file is what both sides read: the home library reads a Unigram's
    # scores its own way, so near-equal segmentations follow the file, not
    # the object that was trained.
    theirs = tokenizers.Tokenizer.from_file(str(tmp_path / f"{style}.json"))
    texts = STYLE_STRINGS + HARD_STRINGS + HARD_BYTES + ADDED_STRINGS
    assert_same_ids(ours, theirs, texts)
    assert_same_ids(ours, theirs, sample[:150])
    assert_same_ids(ours, theirs, inject(sample, ["<|endoftext|>", "[SEP]", "Hello World", "ing"]))
    # Each stage on its own, as the home library shows it.
    for text in HARD_STRINGS:
        if theirs.normalizer is not None:
            assert ours.normalize(text) == theirs.normalizer.normalize_str(text), text
        expected = [piece for piece, _ in theirs.pre_tokenizer.pre_tokenize_str(text)]
        assert ours.pre_tokenize(text) == expected, text


def test_tokenize_run_follows_the_files_normalizer(tmp_path, sample, sample_file):
    theirs = styled("bert", sample)
    path = str(tmp_path / "bert.json")
    theirs.save(path)
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = path
    args.out_dir = str(tmp_path / "out")
    args.env_file = str(tmp_path / "no.env")
    args.add_eos = False
    args.threads = 2
    quillmere_cpp.tokenize(args, [sample_file])
    from test_tokenize import read_stream
    expected = []
    for doc in sample:
        expected += theirs.encode(doc, add_special_tokens=False).ids
    assert read_stream(tmp_path / "out")[1] == expected
