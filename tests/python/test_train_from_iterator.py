"""Training from a Python iterable: the same file as training on a JSON Lines
file holding the same texts, and the iterable's own errors raised again."""
import json

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind
from conftest import corpus_heads, quiet_train_config


@pytest.fixture(scope="module")
def texts():
    # Empty texts are skipped by both paths; one long text crosses a batch.
    docs = corpus_heads(400)
    return docs[:50] + [""] + docs[50:] + ["x " * 700_000] + [""]


@pytest.mark.parametrize("kind, preset", [(TrainerKind.byte_bpe, "cl100k"),
                                          (TrainerKind.wordpiece, "whitespace"),
                                          (TrainerKind.unigram, "metaspace")])
def test_iterable_equals_file(tmp_path, texts, kind, preset):
    corpus = tmp_path / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts), encoding="utf-8")
    outputs = []
    for name, run in [("file", lambda cfg: quillmere_cpp.train(cfg, [str(corpus)])),
                      ("iterable", lambda cfg: quillmere_cpp.train_from_iterator(cfg, iter(texts)))]:
        cfg = quiet_train_config(tmp_path, kind, 500, name)
        cfg.pre_tokenizer = preset
        cfg.threads = 2
        cfg.records_per_chunk = 37  # several chunks, cut at the same records
        run(cfg)
        outputs.append((tmp_path / f"{name}.json").read_bytes())
    assert outputs[0] == outputs[1]


def test_a_generator_is_read_to_its_end(tmp_path):
    taken = []

    def generate():
        for i in range(3000):  # several batches
            taken.append(i)
            yield f"word{i % 50} other{i % 7} text"

    cfg = quiet_train_config(tmp_path, TrainerKind.bpe, 120)
    quillmere_cpp.train_from_iterator(cfg, generate())
    assert len(taken) == 3000
    tok = quillmere_cpp.Tokenizer(cfg.output_json)
    assert tok.decode(tok.encode("word1 other2 text")) == "word1other2text"


def test_errors_of_the_iterable_are_raised_again(tmp_path, capfd):
    def failing():
        yield "fine text"
        raise ValueError("source went away")

    cfg = quiet_train_config(tmp_path, TrainerKind.bpe, 120)
    with pytest.raises(ValueError, match="source went away"):
        quillmere_cpp.train_from_iterator(cfg, failing())
    assert not (tmp_path / "bpe.json").exists()

    with pytest.raises(TypeError, match="item 1 is bytes"):
        quillmere_cpp.train_from_iterator(cfg, ["ok", b"raw bytes"])
    with pytest.raises(TypeError):
        quillmere_cpp.train_from_iterator(cfg, 42)
    with pytest.raises(quillmere_cpp.InputError, match="^no text records found"):
        quillmere_cpp.train_from_iterator(cfg, [])  # nothing to count
    assert not (tmp_path / "bpe.json").exists()
