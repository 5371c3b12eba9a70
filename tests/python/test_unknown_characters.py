"""Characters a trained model never saw keep their place as the unknown id.

Each kind is trained by us on a small generated corpus of ASCII words, and
the file is also loaded into the `tokenizers` library (a black box): on
text with unseen characters our ids equal theirs. BPE gives one unknown id
per unseen character, WordPiece one per word holding one, Unigram one per
run of them (as `tokenizers` does); byte-level BPE spells every byte.
"""
import array
import json
import random
import sys
from pathlib import Path

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind
from conftest import quiet_train_config

EOS = "<|endoftext|>"
# The unknown token each kind writes when none is set.
UNK = {"bpe": "<unk>", "unigram": "<unk>", "wordpiece": "[UNK]"}
TEXTS = [
    "a≤b c",
    "hello Příliš world",
    "the 日本語 quick",
    "fox 😀 jumps 😀😀 over",
    "a≤≤b ≤ x≤",
    "≤",
    "plain words only",
]


def corpus_words():
    rng = random.Random(1)
    base = ["hello", "world", "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
            "plain", "words", "only", "a", "b", "c", "x", "lis", "i"]
    return [" ".join(rng.choice(base) for _ in range(rng.randrange(3, 12))) for _ in range(300)]


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """tokenizer.json path per kind, trained on ASCII words only."""
    tmp = tmp_path_factory.mktemp("unknown")
    corpus = tmp / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in corpus_words()), encoding="utf-8")
    paths = {}
    for kind in TrainerKind.__members__.values():
        cfg = quiet_train_config(tmp, kind, 300 if kind == TrainerKind.byte_bpe else 60)
        quillmere_cpp.train(cfg, [str(corpus)])
        paths[kind.name] = cfg.output_json
    return paths


SEEN = set("".join(corpus_words()))


def unseen_runs(word):
    runs, inside = 0, False
    for ch in word:
        if ch not in SEEN and not inside:
            runs += 1
        inside = ch not in SEEN
    return runs


# Unknown ids a text should get, by kind.
EXPECTED_UNKNOWNS = {
    "bpe": lambda text: sum(1 for ch in text if ch not in SEEN and not ch.isspace()),
    "wordpiece": lambda text: sum(1 for w in text.split() if any(ch not in SEEN for ch in w)),
    "unigram": lambda text: sum(unseen_runs(w) for w in text.split()),
}


@pytest.mark.parametrize("kind", ["bpe", "wordpiece", "unigram"])
@pytest.mark.parametrize("text", TEXTS)
def test_unseen_characters_give_the_unknown_id_as_tokenizers_does(trained, kind, text):
    tokenizers = pytest.importorskip("tokenizers")
    ours = quillmere_cpp.Tokenizer(trained[kind])
    unk_id = ours.token_to_id(UNK[kind])
    assert unk_id is not None and unk_id != ours.token_to_id(EOS)
    ids = ours.encode(text)
    assert ids.count(unk_id) == EXPECTED_UNKNOWNS[kind](text)
    theirs = tokenizers.Tokenizer.from_file(trained[kind])
    assert ids == theirs.encode(text).ids
    # Every seen word still encodes to its own ids, wherever the unknowns are.
    for word in text.split():
        if all(ch in SEEN for ch in word):
            assert unk_id not in ours.encode(word)


@pytest.mark.parametrize("kind", ["bpe", "wordpiece", "unigram"])
def test_generated_mixes_of_seen_and_unseen_characters_agree_with_tokenizers(trained, kind):
    tokenizers = pytest.importorskip("tokenizers")
    ours = quillmere_cpp.Tokenizer(trained[kind])
    theirs = tokenizers.Tokenizer.from_file(trained[kind])
    rng = random.Random(4)
    seen, unseen = sorted(SEEN - {" "}), list("≤ří日本😀ÆŒ")
    for _ in range(500):
        text = " ".join(
            "".join(rng.choice(seen if rng.random() < 0.7 else unseen) for _ in range(rng.randrange(1, 9)))
            for _ in range(rng.randrange(1, 5)))
        assert ours.encode(text) == theirs.encode(text).ids, text


@pytest.mark.parametrize("text", TEXTS)
def test_byte_level_bpe_spells_unseen_characters(trained, text):
    ours = quillmere_cpp.Tokenizer(trained["byte_bpe"])
    assert ours.token_to_id(EOS) not in ours.encode(text)
    assert ours.decode(ours.encode(text), clean_up_tokenization_spaces=False) == text


def test_files_name_the_unknown_token(trained):
    for kind in ("bpe", "wordpiece"):
        model = json.loads(Path(trained[kind]).read_text(encoding="utf-8"))["model"]
        assert model["unk_token"] == UNK[kind] and UNK[kind] in model["vocab"]
    model = json.loads(Path(trained["unigram"]).read_text(encoding="utf-8"))["model"]
    assert model["vocab"][model["unk_id"]][0] == UNK["unigram"]
    model = json.loads(Path(trained["byte_bpe"]).read_text(encoding="utf-8"))["model"]
    assert model["unk_token"] is None


@pytest.mark.parametrize("kind", [TrainerKind.bpe, TrainerKind.wordpiece, TrainerKind.unigram])
@pytest.mark.parametrize("unk_token", ["", "<mine>"])
def test_an_explicit_unknown_token_wins_over_the_default(tmp_path, kind, unk_token):
    corpus = tmp_path / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in corpus_words()),
                      encoding="utf-8")
    cfg = quiet_train_config(tmp_path, kind, 60)
    cfg.unk_token = unk_token
    quillmere_cpp.train(cfg, [str(corpus)])
    expected = unk_token or UNK[kind.name]
    tok = quillmere_cpp.Tokenizer(cfg.output_json)
    assert tok.token_to_id(expected) is not None
    assert tok.encode("≤") == [tok.token_to_id(expected)]
    theirs = pytest.importorskip("tokenizers").Tokenizer.from_file(cfg.output_json)
    assert theirs.encode("≤", add_special_tokens=False).ids == tok.encode("≤")


def test_tokenize_pipeline_writes_the_unknown_ids(trained, tmp_path):
    path = trained["bpe"]
    tok = quillmere_cpp.Tokenizer(path)
    corpus = tmp_path / "held_out.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}, ensure_ascii=False) + "\n" for t in TEXTS),
                      encoding="utf-8")
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = path
    args.out_dir = str(tmp_path / "out")
    args.env_file = str(tmp_path / "no.env")
    args.threads = 1
    args.add_eos = False
    quillmere_cpp.tokenize(args, [str(corpus)])
    meta = json.loads((tmp_path / "out" / "meta.json").read_text(encoding="utf-8"))
    ids = array.array({"uint16": "H", "uint32": "I"}[meta["dtype"]])
    for shard in meta["shards"]:
        ids.frombytes((tmp_path / "out" / "shards" / shard["file"]).read_bytes())
    if sys.byteorder != "little":
        ids.byteswap()
    expected = [i for t in TEXTS for i in tok.encode(t)]
    assert list(ids) == expected
    assert list(ids).count(tok.token_to_id(UNK["bpe"])) == sum(EXPECTED_UNKNOWNS["bpe"](t) for t in TEXTS)
    assert tok.token_to_id(EOS) not in ids
