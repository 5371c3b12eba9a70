"""Whole files against the format's home library, `tokenizers`, used as a
black box: for every model option and for the widely used combinations of
normalizer, pre-tokenizer, model, post-processor and decoder, a file is
built here with `tokenizers` (trained on a sample of the shared corpus, or
assembled from what it trained), and our ids must equal theirs with and
without the post-processor's special tokens, and our decode must equal
theirs. Each file is built once per module.

Stage-by-stage checks live beside their stages (test_text_pipeline,
test_normalizers, test_pre_tokenizers, test_decoders, test_post_processors);
this suite is about the files as a whole and the models' own options.
"""
import io
import json
import random

import pytest

import quillmere_cpp
from test_text_pipeline import CL100K, CLIP, HARD_BYTES, HARD_STRINGS, sample  # noqa: F401

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, decoders, models, normalizers, pre_tokenizers, processors, trainers  # noqa: E402

BYTE_TOKENS = [f"<0x{b:02X}>" for b in range(256)]

# Text the corpus sample rarely has: characters far outside a small
# alphabet, words longer than a WordPiece limit, runs of unknown characters.
MODEL_STRINGS = [
    "naïve café déjà vu — Ærøskøbing, Straße",
    "日本語日本語 and 中文 mixed",
    "emoji runs 😀😀😀 and 👍🏽 alone",
    "antidisestablishmentarianism pneumonoultramicroscopic",
    "x" * 120,
    "Ünïcödé ÜNÏCÖDÉ",
    "<0x41> <unk> [UNK] ## @@ </w>",
]


def texts_of(sample):
    return sample[:100] + HARD_STRINGS + HARD_BYTES + MODEL_STRINGS


def as_text(t):
    return t.decode("utf-8", "replace") if isinstance(t, bytes) else t


def train(model, trainer, sample, pre_tokenizer=None, normalizer=None):
    theirs = tokenizers.Tokenizer(model)
    if normalizer is not None:
        theirs.normalizer = normalizer
    if pre_tokenizer is not None:
        theirs.pre_tokenizer = pre_tokenizer
    theirs.train_from_iterator(sample, trainer)
    return theirs


def with_model(theirs, **changes):
    """The same file with model members changed or added (a key mapped to
    a function rewrites that member)."""
    doc = json.loads(theirs.to_str())
    for key, value in changes.items():
        doc["model"][key] = value(doc["model"].get(key)) if callable(value) else value
    return tokenizers.Tokenizer.from_str(json.dumps(doc))


def bytes_first(vocab, specials):
    """A BPE vocabulary renumbered as SentencePiece conversions lay it out:
    the special tokens, the 256 byte tokens, then the rest in id order."""
    order = specials + BYTE_TOKENS + [t for t, _ in sorted(vocab.items(), key=lambda kv: kv[1])
                                      if t not in specials and t not in BYTE_TOKENS]
    return {t: i for i, t in enumerate(order)}


def special_ids(theirs, *names):
    return [(name, theirs.token_to_id(name)) for name in names]


# --- the files ---------------------------------------------------------------------------

def gpt2(sample):
    theirs = train(models.BPE(), trainers.BpeTrainer(
        vocab_size=1000, special_tokens=["<|endoftext|>"], show_progress=False,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet()), sample,
        pre_tokenizer=pre_tokenizers.ByteLevel(add_prefix_space=False))
    theirs.decoder = decoders.ByteLevel()
    theirs.post_processor = processors.ByteLevel(trim_offsets=False)
    return theirs


def roberta(sample):
    theirs = train(models.BPE(), trainers.BpeTrainer(
        vocab_size=1000, special_tokens=["<s>", "<pad>", "</s>", "<unk>", "<mask>"], show_progress=False,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet()), sample,
        pre_tokenizer=pre_tokenizers.ByteLevel(add_prefix_space=True))
    theirs.decoder = decoders.ByteLevel()
    theirs.post_processor = processors.RobertaProcessing(
        ("</s>", theirs.token_to_id("</s>")), ("<s>", theirs.token_to_id("<s>")), add_prefix_space=True)
    return theirs


def llama3(sample):
    specials = ["<|begin_of_text|>", "<|end_of_text|>"]
    theirs = train(models.BPE(ignore_merges=True), trainers.BpeTrainer(
        vocab_size=1200, special_tokens=specials, show_progress=False,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet()), sample,
        pre_tokenizer=pre_tokenizers.Sequence([
            pre_tokenizers.Split(Regex(CL100K), "isolated"),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)]))
    theirs.decoder = decoders.ByteLevel()
    theirs.post_processor = processors.Sequence([
        processors.ByteLevel(trim_offsets=False),
        processors.TemplateProcessing(single="<|begin_of_text|> $A",
                                      special_tokens=special_ids(theirs, "<|begin_of_text|>"))])
    return theirs


def bert(sample, lowercase):
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    theirs = train(models.WordPiece(unk_token="[UNK]"), trainers.WordPieceTrainer(
        vocab_size=1500, special_tokens=specials, show_progress=False, limit_alphabet=300), sample,
        normalizer=normalizers.BertNormalizer(lowercase=lowercase, strip_accents=None if lowercase else False),
        pre_tokenizer=pre_tokenizers.BertPreTokenizer())
    theirs.decoder = decoders.WordPiece()
    cls_sep = special_ids(theirs, "[CLS]", "[SEP]")
    if lowercase:
        theirs.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]", special_tokens=cls_sep)
    else:
        theirs.post_processor = processors.BertProcessing(cls_sep[1], cls_sep[0])
    return theirs


def sentencepiece_unigram(sample, tmp_path_factory):
    """A SentencePiece model with byte fallback, as conversions write it:
    its pieces and scores, Precompiled + Replace, Metaspace, Unigram."""
    spm = pytest.importorskip("sentencepiece")
    from test_normalizers import charsmap_of_model
    proto = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(sample), model_writer=proto, vocab_size=2500, model_type="unigram",
        byte_fallback=True, character_coverage=0.995, minloglevel=2, num_threads=1)
    sp = spm.SentencePieceProcessor(model_proto=proto.getvalue())
    pieces = [(sp.id_to_piece(i), sp.get_score(i)) for i in range(sp.get_piece_size())]
    theirs = tokenizers.Tokenizer(models.Unigram(pieces, unk_id=sp.unk_id(), byte_fallback=True))
    theirs.normalizer = normalizers.Sequence([
        normalizers.Precompiled(charsmap_of_model(proto.getvalue())), normalizers.Replace(Regex(" {2,}"), " ")])
    theirs.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always")
    theirs.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always")
    theirs.add_special_tokens(["<s>", "</s>"])
    theirs.post_processor = processors.TemplateProcessing(single="$A </s>",
                                                          special_tokens=special_ids(theirs, "</s>"))
    return theirs


def llama2(sample):
    """BPE with byte fallback over a small alphabet, the text one piece
    after Prepend and Replace, and the decoder chain that undoes them."""
    specials = ["<unk>", "<s>", "</s>"]
    trained = train(models.BPE(unk_token="<unk>"), trainers.BpeTrainer(
        vocab_size=1500, special_tokens=specials, limit_alphabet=120, show_progress=False), sample,
        pre_tokenizer=pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="first"))
    theirs = with_model(trained, vocab=lambda v: bytes_first(v, specials), byte_fallback=True, fuse_unk=True)
    theirs.pre_tokenizer = None
    theirs.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    theirs.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse(),
                                        decoders.Strip(" ", 1, 0)])
    theirs.post_processor = processors.TemplateProcessing(single="<s> $A", special_tokens=special_ids(theirs, "<s>"))
    return theirs


def clip(sample):
    specials = ["<|startoftext|>", "<|endoftext|>"]
    theirs = train(models.BPE(end_of_word_suffix="</w>", unk_token="<|endoftext|>"), trainers.BpeTrainer(
        vocab_size=1500, special_tokens=specials, end_of_word_suffix="</w>", show_progress=False,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet()), sample,
        normalizer=normalizers.Sequence([normalizers.NFC(), normalizers.Replace(Regex(r"\s+"), " "),
                                         normalizers.Lowercase()]),
        pre_tokenizer=pre_tokenizers.Sequence([
            pre_tokenizers.Split(Regex(CLIP), "removed", invert=True),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)]))
    theirs.decoder = decoders.ByteLevel()
    theirs.post_processor = processors.RobertaProcessing(
        ("<|endoftext|>", theirs.token_to_id("<|endoftext|>")),
        ("<|startoftext|>", theirs.token_to_id("<|startoftext|>")), trim_offsets=False)
    return theirs


def bpe_option(sample, **options):
    """A BPE over a small alphabet (so real text has unknown characters),
    cut on whitespace and punctuation, with the given model options."""
    prefix = options.get("continuing_subword_prefix")
    suffix = options.get("end_of_word_suffix")
    trainer_options = {k: v for k, v in (("continuing_subword_prefix", prefix), ("end_of_word_suffix", suffix)) if v}
    specials = ["<unk>", "<s>", "</s>"]
    model_options = {k: v for k, v in options.items() if k not in ("byte_tokens",)}
    trained = train(models.BPE(unk_token="<unk>", **trainer_options), trainers.BpeTrainer(
        vocab_size=1200, special_tokens=specials, limit_alphabet=70, show_progress=False, **trainer_options),
        sample, pre_tokenizer=pre_tokenizers.BertPreTokenizer())
    byte_tokens = options.get("byte_tokens")
    if byte_tokens is not None:
        def vocab(v):
            return {t: i for t, i in bytes_first(v, specials).items() if t not in BYTE_TOKENS or t in byte_tokens}
        model_options["vocab"] = vocab
    theirs = with_model(trained, **model_options)
    if prefix:
        theirs.decoder = decoders.WordPiece(prefix=prefix, cleanup=False)
    elif suffix:
        theirs.decoder = decoders.BPEDecoder(suffix=suffix)
    else:
        theirs.decoder = decoders.Sequence([decoders.ByteFallback(), decoders.Fuse()])
    theirs.post_processor = processors.TemplateProcessing(single="<s> $A </s>",
                                                          special_tokens=special_ids(theirs, "<s>", "</s>"))
    return theirs


def unigram_unknowns(sample):
    theirs = train(models.Unigram(), trainers.UnigramTrainer(
        vocab_size=1500, special_tokens=["<pad>", "<unk>"], unk_token="<unk>", show_progress=False),
        sample[:120], pre_tokenizer=pre_tokenizers.Metaspace())
    theirs.decoder = decoders.Metaspace()
    return theirs


def wordpiece_short_words(sample):
    theirs = train(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=8), trainers.WordPieceTrainer(
        vocab_size=800, special_tokens=["[UNK]", "[CLS]", "[SEP]"], show_progress=False), sample,
        pre_tokenizer=pre_tokenizers.WhitespaceSplit())
    theirs.decoder = decoders.WordPiece()
    theirs.post_processor = processors.BertProcessing(("[SEP]", theirs.token_to_id("[SEP]")),
                                                      ("[CLS]", theirs.token_to_id("[CLS]")))
    return theirs


def wordlevel(sample):
    theirs = train(models.WordLevel(unk_token="[UNK]"), trainers.WordLevelTrainer(
        vocab_size=3000, special_tokens=["[UNK]", "[CLS]", "[SEP]"], show_progress=False), sample,
        normalizer=normalizers.Lowercase(), pre_tokenizer=pre_tokenizers.Whitespace())
    theirs.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]",
                                                          special_tokens=special_ids(theirs, "[CLS]", "[SEP]"))
    return theirs


FILES = {
    # The widely used combinations.
    "gpt2": gpt2,
    "roberta": roberta,
    "llama3": llama3,
    "bert_uncased": lambda s, _: bert(s, lowercase=True),
    "bert_cased": lambda s, _: bert(s, lowercase=False),
    "sentencepiece_unigram": sentencepiece_unigram,
    "llama2": llama2,
    "clip": clip,
    # One model option at a time.
    "bpe_byte_fallback": lambda s, _: bpe_option(s, byte_fallback=True, byte_tokens=BYTE_TOKENS),
    "bpe_byte_fallback_partial": lambda s, _: bpe_option(
        s, byte_fallback=True, byte_tokens=BYTE_TOKENS[:0xC4] + BYTE_TOKENS[0xE0:0xF0]),
    "bpe_byte_fallback_no_unk": lambda s, _: bpe_option(
        s, byte_fallback=True, unk_token=None, byte_tokens=BYTE_TOKENS[:0xD0]),
    "bpe_fuse_unk": lambda s, _: bpe_option(s, fuse_unk=True),
    "bpe_unk_not_fused": lambda s, _: bpe_option(s, fuse_unk=False),
    "bpe_prefix": lambda s, _: bpe_option(s, continuing_subword_prefix="##"),
    "bpe_prefix_suffix": lambda s, _: bpe_option(s, continuing_subword_prefix="##", end_of_word_suffix="</w>"),
    "bpe_prefix_byte_fallback": lambda s, _: bpe_option(
        s, continuing_subword_prefix="@@", byte_fallback=True, byte_tokens=BYTE_TOKENS),
    "bpe_suffix_byte_fallback": lambda s, _: bpe_option(
        s, end_of_word_suffix="</w>", byte_fallback=True, byte_tokens=BYTE_TOKENS),
    "bpe_dropout_zero": lambda s, _: bpe_option(s, dropout=0.0),
    "unigram_unknowns": lambda s, _: unigram_unknowns(s),
    "wordpiece_short_words": lambda s, _: wordpiece_short_words(s),
    "wordlevel": lambda s, _: wordlevel(s),
}
for _name in ("gpt2", "roberta", "llama3", "llama2", "clip"):
    FILES[_name] = (lambda build: lambda s, _: build(s))(FILES[_name])


@pytest.fixture(scope="module")
def built(sample, tmp_path_factory):
    """name -> (ours, theirs), each file built on first use."""
    cache = {}
    tmp = tmp_path_factory.mktemp("compat")

    def get(name):
        if name not in cache:
            made = FILES[name](sample, tmp_path_factory)
            path = str(tmp / f"{name}.json")
            made.save(path)
            # Both sides read the same file.
            cache[name] = (quillmere_cpp.Tokenizer(path), tokenizers.Tokenizer.from_file(path))
        return cache[name]

    return get


@pytest.mark.parametrize("name", sorted(FILES))
def test_ids_equal_the_home_librarys(built, sample, name):
    ours, theirs = built(name)
    for text in texts_of(sample):
        for add in (False, True):
            expected = theirs.encode(as_text(text), add_special_tokens=add).ids
            assert ours.encode(text, add_special_tokens=add) == expected, (add, as_text(text)[:200])


@pytest.mark.parametrize("name", sorted(FILES))
def test_decode_equals_the_home_librarys(built, sample, name):
    ours, theirs = built(name)
    rng = random.Random(name)
    for text in sample[:40] + HARD_STRINGS + MODEL_STRINGS:
        ids = theirs.encode(text, add_special_tokens=True).ids
        # Whole, and cut anywhere (inside a character, between byte tokens).
        for part in (ids, ids[rng.randrange(len(ids) + 1):]):
            for skip in (False, True):
                expected = theirs.decode(part, skip_special_tokens=skip)
                got = ours.decode(part, skip_special_tokens=skip, clean_up_tokenization_spaces=False)
                assert got == expected, (skip, text[:200])


def test_byte_fallback_files_do_fall_back(built):
    # What the comparisons above rely on: the options change the ids.
    for name in ("bpe_byte_fallback", "llama2"):
        ours, _ = built(name)
        assert {ours.token_to_id(t) for t in BYTE_TOKENS} & set(ours.encode("日本語 😀")), name
    ours, _ = built("sentencepiece_unigram")
    assert {ours.token_to_id(t) for t in BYTE_TOKENS} & set(ours.encode("😀 ☃ 𝄞"))


def test_equal_score_segmentations_are_chosen_alike(built, sample):
    # A Unigram trained on the corpus has many segmentations whose totals
    # differ by an ulp or not at all; every document must agree.
    ours, theirs = built("unigram_unknowns")
    for text in sample:
        assert ours.encode(text) == theirs.encode(text, add_special_tokens=False).ids, text[:200]


@pytest.mark.parametrize("dropout", [0.1, 1.0, -0.5])
def test_bpe_dropout_other_than_zero_is_refused(write_tokenizer, dropout):
    doc = {"model": {"type": "BPE", "dropout": dropout, "vocab": {"a": 0}, "merges": []}}
    with pytest.raises(RuntimeError, match="^unsupported BPE option: dropout$"):
        quillmere_cpp.Tokenizer(write_tokenizer(doc))


def test_wordlevel_api(built):
    ours, theirs = built("wordlevel")
    assert ours.model_name == "WordLevel"
    assert ours.get_vocab() == theirs.get_vocab(with_added_tokens=True)
    assert repr(ours).startswith("Tokenizer(model=WordLevel, ")


# --- generated vocabularies: each model's rules on small alphabets ---------------------------

ALPHABET = ["a", "b", "é", "日", "#", "😀"]


def generated_texts(rng, count):
    return [" ".join("".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 9)))
                     for _ in range(rng.randrange(1, 4))) for _ in range(count)]


def both_from(doc, tmp_path):
    path = str(tmp_path / "generated.json")
    theirs = tokenizers.Tokenizer.from_str(json.dumps(doc))
    theirs.save(path)
    return quillmere_cpp.Tokenizer(path), tokenizers.Tokenizer.from_file(path)


def generated_doc(model):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
            "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": None, "decoder": None,
            "model": model}


def random_bpe(rng):
    prefix = rng.choice(["", "", "##"])
    suffix = rng.choice(["", "", "</w>"])
    chars = [c for c in ALPHABET if rng.random() < 0.7]
    symbols = set()
    for c in chars:
        for form in (c, prefix + c, c + suffix, prefix + c + suffix):
            if rng.random() < 0.8:
                symbols.add(form)
    vocab = sorted(symbols)
    merges = []
    for _ in range(rng.randrange(0, 20)):
        pool = sorted(symbols)
        left = rng.choice(pool)
        rights = [s for s in pool if not prefix or s.startswith(prefix)]
        if not rights or left.endswith(suffix or "\0"):
            continue
        right = rng.choice(rights)
        merged = left + right[len(prefix):]
        if (left, right) in merges or len(merged) > 12:
            continue
        merges.append((left, right))
        if merged not in symbols:
            symbols.add(merged)
            vocab.append(merged)
    vocab += [t for t in BYTE_TOKENS if rng.random() < 0.6] + ["<unk>"]
    model = {"type": "BPE", "dropout": None, "unk_token": "<unk>" if rng.random() < 0.7 else None,
             "continuing_subword_prefix": prefix or None, "end_of_word_suffix": suffix or None,
             "fuse_unk": rng.random() < 0.5, "byte_fallback": rng.random() < 0.6,
             "ignore_merges": rng.random() < 0.3, "vocab": {t: i for i, t in enumerate(vocab)},
             "merges": [list(m) for m in merges]}
    return model


def random_unigram(rng):
    pieces = set()
    while len(pieces) < rng.randrange(3, 14):
        pieces.add("".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 4))))
    # Few distinct scores, so that many segmentations tie.
    scores = [-rng.choice([1.0, 2.0, 1.5, 7.2136046445700615, 3.0000000000000004]) for _ in range(3)]
    vocab = [["<unk>", 0.0]] + [[p, rng.choice(scores)] for p in sorted(pieces)]
    vocab += [[t, -rng.choice(scores)] for t in BYTE_TOKENS if rng.random() < 0.6]
    return {"type": "Unigram", "unk_id": 0, "byte_fallback": rng.random() < 0.6, "vocab": vocab}


def random_wordpiece(rng):
    prefix = rng.choice(["##", "@@", "", "#"])
    tokens = set()
    while len(tokens) < rng.randrange(3, 15):
        t = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 4)))
        tokens.add(prefix + t if rng.random() < 0.5 else t)
    return {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": prefix,
            "max_input_chars_per_word": rng.choice([100, 3, 5]),
            "vocab": {t: i for i, t in enumerate(sorted(tokens) + ["[UNK]"])}}


def random_wordlevel(rng):
    words = {"".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 3))) for _ in range(30)}
    return {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {t: i for i, t in enumerate(sorted(words) + ["[UNK]"])}}


@pytest.mark.parametrize("make", [random_bpe, random_unigram, random_wordpiece, random_wordlevel],
                         ids=["bpe", "unigram", "wordpiece", "wordlevel"])
def test_generated_vocabularies_give_the_home_librarys_ids(tmp_path, make):
    rng = random.Random(make.__name__)
    for _ in range(120):
        model = make(rng)
        ours, theirs = both_from(generated_doc(model), tmp_path)
        for text in generated_texts(rng, 25):
            assert ours.encode(text) == theirs.encode(text, add_special_tokens=False).ids, (model, text)
