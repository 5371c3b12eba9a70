"""Training with each pre-tokenizer preset: the written file declares the cut
the counts were made with, so the `tokenizers` library (a black box) gives
our ids, no learned token spans two pieces of the cut, and the files whose
cut keeps the spaces decode back to their text."""
import json
from pathlib import Path

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind
from conftest import corpus_heads, quiet_train_config

tokenizers = pytest.importorskip("tokenizers")

HARD = [
    "Hello world, this is fine.",
    "I'm sure you'll see they've 'quoted' it's THEY'RE",
    "digits 1 12 123 1234 12345 3.14159 -42 1,000,000",
    "punctuation!!! ... ?!? (a) [b] {c} <d> a--b a_b #tag @user",
    "newlines\n\nand\r\n tabs\tand   three spaces   end  ",
    "  leading spaces and trailing  ",
    "mixed 日本語のテキスト und Größe, naïve café — ελληνικά русский",
    "CamelCaseWords and snake_case and HTTPServer2Go",
    "emoji 😀😀 and symbols ∑∫≤ ©®",
    "def f(x):\n    return x ** 2  # square\n",
]

PRESETS = ["whitespace", "gpt2", "cl100k", "o200k", "metaspace"]
KINDS = [TrainerKind.byte_bpe, TrainerKind.bpe, TrainerKind.wordpiece, TrainerKind.unigram]


def load_json(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def fits(kind, preset):
    return preset != "metaspace" or kind in (TrainerKind.bpe, TrainerKind.unigram)


@pytest.fixture(scope="module")
def texts():
    return corpus_heads(200) + HARD


@pytest.fixture(scope="module")
def trained(tmp_path_factory, texts):
    """tokenizer.json path for every (kind, preset) that fits."""
    out = tmp_path_factory.mktemp("presets")
    corpus = out / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts), encoding="utf-8")
    paths = {}
    for kind in KINDS:
        for preset in PRESETS:
            if not fits(kind, preset):
                continue
            name = f"{kind.name}_{preset}"
            cfg = quiet_train_config(out, kind, 800 if kind == TrainerKind.byte_bpe else 500, name)
            cfg.pre_tokenizer = preset
            quillmere_cpp.train(cfg, [str(corpus)])
            paths[(kind.name, preset)] = cfg.output_json
    return paths


CASES = [(k.name, p) for k in KINDS for p in PRESETS if fits(k, p)]


@pytest.mark.parametrize("kind, preset", CASES)
def test_ids_equal_tokenizers_both_ways(trained, texts, kind, preset):
    path = trained[(kind, preset)]
    ours = quillmere_cpp.Tokenizer(path)
    theirs = tokenizers.Tokenizer.from_file(path)
    for text in HARD + texts[:40]:
        for special in (False, True):
            assert ours.encode(text, add_special_tokens=special) == \
                theirs.encode(text, add_special_tokens=special).ids, (text[:60], special)


@pytest.mark.parametrize("kind, preset", CASES)
def test_no_learned_token_spans_two_pieces(trained, kind, preset):
    theirs = tokenizers.Tokenizer.from_file(trained[(kind, preset)])
    model = load_json(trained[(kind, preset)])
    specials = {t["content"] for t in model["added_tokens"]}
    prefix = model["model"].get("continuing_subword_prefix") or ""
    checked = 0
    for token, token_id in theirs.get_vocab(with_added_tokens=False).items():
        if token in specials:
            continue
        if kind == "byte_bpe":
            text = theirs.decode([token_id])
            if "\ufffd" in text:
                continue  # part of a character: not text on its own
        else:
            text = token[len(prefix):] if prefix and token.startswith(prefix) else token
        pieces = theirs.pre_tokenizer.pre_tokenize_str(text)
        if preset == "metaspace" or (kind != "byte_bpe" and preset == "whitespace"):
            # These cuts rewrite or drop spaces: the token is one piece.
            assert len(pieces) <= 1, (token, pieces)
        else:
            assert len(pieces) == 1, (token, pieces)
        checked += 1
    assert checked > 100


@pytest.mark.parametrize("preset", ["whitespace", "gpt2", "cl100k", "o200k"])
def test_byte_level_files_decode_to_their_text(trained, preset):
    ours = quillmere_cpp.Tokenizer(trained[("byte_bpe", preset)])
    for text in HARD:
        assert ours.decode(ours.encode(text), clean_up_tokenization_spaces=False) == text


@pytest.mark.parametrize("kind", ["bpe", "unigram"])
def test_metaspace_files_decode_to_their_text(trained, kind):
    path = trained[(kind, "metaspace")]
    ours = quillmere_cpp.Tokenizer(path)
    theirs = tokenizers.Tokenizer.from_file(path)
    for text in HARD[:4] + ["two  spaces and\nnewline"]:
        ids = ours.encode(text)
        assert ours.decode(ids, clean_up_tokenization_spaces=False) == text
        assert theirs.decode(ids) == text


@pytest.mark.parametrize("kind", ["bpe", "unigram", "wordpiece"])
@pytest.mark.parametrize("preset", ["gpt2", "cl100k", "o200k"])
def test_regex_preset_files_keep_the_spaces(trained, kind, preset):
    path = trained[(kind, preset)]
    ours = quillmere_cpp.Tokenizer(path)
    theirs = tokenizers.Tokenizer.from_file(path)
    for text in HARD[:4]:
        ids = ours.encode(text)
        assert ours.decode(ids, clean_up_tokenization_spaces=False) == text
        assert theirs.decode(ids) == text


def test_wordpiece_whitespace_file_joins_words_with_spaces(trained):
    path = trained[("wordpiece", "whitespace")]
    ours = quillmere_cpp.Tokenizer(path)
    theirs = tokenizers.Tokenizer.from_file(path)
    text = "Hello world, this is fine."
    ids = ours.encode(text)
    assert ours.decode(ids, clean_up_tokenization_spaces=False) == theirs.decode(ids) == text


def test_presets_are_declared_as_applied(trained):
    declared = load_json(trained[("byte_bpe", "cl100k")])
    steps = declared["pre_tokenizer"]["pretokenizers"]
    assert steps[0]["type"] == "Split" and steps[0]["behavior"] == "Isolated"
    assert steps[1] == {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                        "use_regex": False}
    plain = load_json(trained[("bpe", "o200k")])
    assert plain["pre_tokenizer"]["type"] == "Split"
    meta = load_json(trained[("unigram", "metaspace")])
    assert meta["pre_tokenizer"]["type"] == meta["decoder"]["type"] == "Metaspace"


@pytest.mark.parametrize("kind, preset, message", [
    (TrainerKind.bpe, "gpt-2", "unknown pre_tokenizer preset: gpt-2 (whitespace, gpt2, cl100k, o200k or metaspace)"),
    (TrainerKind.byte_bpe, "metaspace", "the metaspace pre_tokenizer is for the bpe and unigram trainers"),
    (TrainerKind.wordpiece, "metaspace", "the metaspace pre_tokenizer is for the bpe and unigram trainers"),
])
def test_unfit_presets_are_refused(tmp_path, capfd, kind, preset, message):
    corpus = tmp_path / "c.jsonl"
    corpus.write_text(json.dumps({"text": "a b"}) + "\n", encoding="utf-8")
    cfg = quiet_train_config(tmp_path, kind, 50)
    cfg.pre_tokenizer = preset
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.train(cfg, [str(corpus)])
    assert str(info.value) == message
    assert not (tmp_path / f"{kind.name}.json").exists()
