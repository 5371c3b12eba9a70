"""Damaged UTF-8 and out-of-range ids.

Damaged bytes decode as Python's bytes.decode("utf-8", errors="replace")
does (each maximal ill-formed subpart is one U+FFFD), wherever text is
decoded: encoding, the tensor path, the tokenize pipeline and training. So
the ids of damaged text are the ids of its replace-decoding. Decoding ids
that name no token raises ValueError naming the id.
"""
import array
import json
import random
import sys
from pathlib import Path

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind
from conftest import byte_level_bpe_json, quiet_train_config

# The cases of the Unicode standard's recommendation that used to go wrong:
# a lead byte eating the next good byte, Latin-1 read as one character,
# overlong forms, surrogates, values above U+10FFFF, truncated sequences.
HARD_CASES = [
    b"x\xc3Ay",
    b"x\xc3 y",
    b"\xe9t\xe9",
    b"\xc0\xaf",
    b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80",
    b"\xf7\xbf\xbf\xbf",
    b"end \xc3",
    b"end \xe2\x82",
    b"end \xf0\x9f\x98",
    b"\xf0\x9f\x98abc",
    b"\xf0\x9f\x98 abc",
    b"\x80\xbf lone continuations",
    b"caf\xc3\xa9 \xff\xfe ok",
    b"\xef\xbf\xbd is a real replacement character",
]

# Bytes where the UTF-8 rules change, and well-formed characters of every length.
EDGE_BYTES = [0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
              0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFF]
GOOD = ["a", "b", " ", "the", "\n", "é", "€", "日本", "😀", "\u00a0", "\u3000"]


def damaged_samples(count, seed=5):
    """Random byte strings mixing good text, edge bytes and cut sequences."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randrange(1, 10)):
            r = rng.random()
            if r < 0.45:
                parts.append(rng.choice(GOOD).encode("utf-8"))
            elif r < 0.8:
                parts.append(bytes([rng.choice(EDGE_BYTES)]))
            else:
                whole = rng.choice(["é", "€", "日", "😀"]).encode("utf-8")
                parts.append(whole[: rng.randrange(1, len(whole))])
        out.append(b"".join(parts))
    return out


@pytest.fixture
def byte_bpe(write_tokenizer):
    # Merges over well-formed text and over the replacement character, so
    # both the merge path and the cache see damaged pieces.
    return quillmere_cpp.Tokenizer(write_tokenizer(byte_level_bpe_json(
        ["the", " the", "é", "\ufffd", " \ufffd", "\ufffd\ufffd"], extra_tokens=["<|endoftext|>"])))


def models(write_tokenizer):
    """One small tokenizer of each model kind, all covering U+FFFD."""
    chars = sorted(set("abthe \n") | {"é", "€", "日", "本", "😀", "\ufffd"})
    wordpiece = {c: i for i, c in enumerate(["[UNK]"] + chars + ["##" + c for c in chars] + ["the"])}
    unigram = [["<unk>", 0.0]] + [[c, -2.0] for c in chars] + [["the", -3.0], ["\ufffd\ufffd", -3.0]]
    return {
        "wordpiece": quillmere_cpp.Tokenizer(write_tokenizer({
            "pre_tokenizer": {"type": "WhitespaceSplit"},
            "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": wordpiece}})),
        "unigram": quillmere_cpp.Tokenizer(write_tokenizer({
            "pre_tokenizer": {"type": "WhitespaceSplit"},
            "model": {"type": "Unigram", "unk_id": 0, "vocab": unigram}})),
    }


def replaced(raw):
    return raw.decode("utf-8", errors="replace")


# --- encoding ------------------------------------------------------------------


@pytest.mark.parametrize("raw", HARD_CASES)
def test_hard_cases_decode_as_the_unicode_rule_says(byte_bpe, raw):
    # A byte-level model spells every code point, so decoding the ids shows
    # exactly the code points the encoder saw.
    ids = byte_bpe.encode(raw)
    assert byte_bpe.decode(ids, clean_up_tokenization_spaces=False) == replaced(raw)
    assert ids == byte_bpe.encode(replaced(raw))


def test_generated_damage_matches_python_replace_decoding(byte_bpe, write_tokenizer):
    others = models(write_tokenizer)
    samples = damaged_samples(3000)
    assert sum(1 for s in samples if "\ufffd" in replaced(s)) > 1000  # mostly damaged
    for raw in samples:
        text = replaced(raw)
        ids = byte_bpe.encode(raw)
        assert byte_bpe.decode(ids, clean_up_tokenization_spaces=False) == text, raw
        assert ids == byte_bpe.encode(text), raw
        for name, tok in others.items():
            assert tok.encode(raw) == tok.encode(text), (name, raw)
    # One cache serving damaged and clean text in any order gives the same.
    batch = samples[:200] + [replaced(s) for s in samples[:200]]
    assert byte_bpe.encode_batch(batch) == [byte_bpe.encode(replaced(s) if isinstance(s, bytes) else s)
                                            for s in batch]


def test_well_formed_text_is_untouched(byte_bpe):
    text = "the thé \ufffd 日本 😀 \U0010ffff \ud7ff\ue000"
    ids = byte_bpe.encode(text)
    assert byte_bpe.decode(ids, clean_up_tokenization_spaces=False) == text


# --- corpus paths: tensors, tokenize pipeline, training -------------------------


def raw_jsonl(docs):
    """JSON Lines whose strings carry the documents' bytes as they are."""
    out = bytearray()
    for doc in docs:
        body = bytearray()
        for b in doc:
            if b in (0x22, 0x5C) or b < 0x20:
                body += ("\\u%04x" % b).encode()
            else:
                body.append(b)
        out += b'{"text": "' + bytes(body) + b'"}\n'
    return bytes(out)


DAMAGED_DOCS = HARD_CASES + damaged_samples(150, seed=9)


def test_tensor_path_reads_damaged_records_as_replaced(byte_bpe, tmp_path):
    torch = pytest.importorskip("torch")
    path = tmp_path / "damaged.jsonl"
    path.write_bytes(raw_jsonl(DAMAGED_DOCS))
    out = byte_bpe.tokenize_inputs_to_torch([str(path)], min_chars=1, max_chars=0)
    expected = [i for doc in DAMAGED_DOCS if doc for i in byte_bpe.encode(replaced(doc))]
    assert out["token_ids"].tolist() == expected


def read_stream(out_dir):
    meta = json.loads((Path(out_dir) / "meta.json").read_text(encoding="utf-8"))
    ids = array.array({"uint16": "H", "uint32": "I"}[meta["dtype"]])
    for shard in meta["shards"]:
        ids.frombytes((Path(out_dir) / "shards" / shard["file"]).read_bytes())
    if sys.byteorder != "little":
        ids.byteswap()
    return list(ids)


def tokenize_args(tokenizer_path, out_dir, **fields):
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(out_dir)
    args.env_file = str(Path(out_dir).parent / "no.env")
    args.threads = 1
    args.max_chars = 0
    for key, value in fields.items():
        setattr(args, key, value)
    return args


def test_tokenize_pipeline_writes_the_ids_of_the_replaced_text(tmp_path, write_tokenizer):
    path = write_tokenizer(byte_level_bpe_json(["the", "\ufffd"], extra_tokens=["<|endoftext|>"]))
    tok = quillmere_cpp.Tokenizer(path)
    corpus = tmp_path / "damaged.jsonl"
    corpus.write_bytes(raw_jsonl(DAMAGED_DOCS))
    quillmere_cpp.tokenize(tokenize_args(path, tmp_path / "out"), [str(corpus)])
    expected = []
    for doc in DAMAGED_DOCS:
        expected += tok.encode(replaced(doc), eos_token="<|endoftext|>")
    assert read_stream(tmp_path / "out") == expected


def test_min_chars_counts_each_damaged_run_as_one_character(tmp_path, write_tokenizer):
    path = write_tokenizer(byte_level_bpe_json([], extra_tokens=["<|endoftext|>"]))
    corpus = tmp_path / "short.jsonl"
    docs = [b"ab\xf0\x9f\x98", b"abc", b"a\xf0\x9f"]  # 3, 3 and 2 code points once replaced
    corpus.write_bytes(raw_jsonl(docs))
    quillmere_cpp.tokenize(tokenize_args(path, tmp_path / "out", min_chars=3), [str(corpus)])
    meta = json.loads((tmp_path / "out" / "meta.json").read_text(encoding="utf-8"))
    assert (meta["num_docs"], meta["num_skipped"]) == (2, 1)


@pytest.mark.parametrize("kind", list(TrainerKind.__members__.values()))
def test_training_on_damaged_text_equals_training_on_its_replacement(tmp_path, kind):
    rng = random.Random(3)
    docs = []
    for doc in damaged_samples(400, seed=11):
        docs.append(doc + b" " + " ".join(rng.choice(["the", "thé", "a", "日本"]) for _ in range(6)).encode())
    results = []
    for name, corpus_docs in (("damaged", docs), ("replaced", [replaced(d).encode() for d in docs])):
        corpus = tmp_path / f"{name}.jsonl"
        corpus.write_bytes(raw_jsonl(corpus_docs))
        cfg = quiet_train_config(tmp_path, kind, 400 if kind == TrainerKind.byte_bpe else 120,
                                 name=name)
        quillmere_cpp.train(cfg, [str(corpus)])
        results.append(Path(cfg.output_json).read_bytes())
    assert results[0] == results[1]
    replacement = "\u00ef\u00bf\u00bd" if kind == TrainerKind.byte_bpe else "\ufffd"  # bytes EF BF BD
    assert replacement in results[0].decode("utf-8")


# --- decoding ids that name no token -------------------------------------------


def test_decode_of_an_id_outside_the_vocabulary_raises(byte_bpe):
    size = byte_bpe.vocab_size
    cases = [([size], size), ([0, 70000], 70000), ([2 ** 32 - 1], 2 ** 32 - 1),
             ([2 ** 32], 2 ** 32), ([-1], -1), ([0, 2 ** 70], 2 ** 70)]
    for ids, bad in cases:
        with pytest.raises(ValueError) as info:
            byte_bpe.decode(ids)
        assert str(info.value) == f"token id out of range: {bad}"
        with pytest.raises(ValueError) as info:
            byte_bpe.decode(ids, skip_special_tokens=True)
        assert str(info.value) == f"token id out of range: {bad}"
        with pytest.raises(ValueError) as info:
            byte_bpe.decode_batch([[0], ids])
        assert str(info.value) == f"token id out of range: {bad}"
    assert byte_bpe.decode([size - 1, 0]) == byte_bpe.id_to_token(size - 1) + "\x00"


def test_decode_takes_any_sequence_of_ints_and_refuses_other_items(byte_bpe):
    ids = byte_bpe.encode("the thé")
    assert byte_bpe.decode(tuple(ids)) == "the thé"
    assert byte_bpe.decode_batch((ids, tuple(ids))) == ["the thé", "the thé"]
    for bad in ("abc", [1.5], ["1"], [None], 7):
        with pytest.raises(TypeError):
            byte_bpe.decode(bad)
    with pytest.raises(TypeError):
        byte_bpe.decode_batch([[0], "ab"])
