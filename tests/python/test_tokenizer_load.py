import pathlib
import tomllib

import pytest

import quillmere_cpp
from conftest import bpe_tokenizer_json


def test_module_attributes():
    assert quillmere_cpp.__doc__ == "Quillmere C++ bindings"
    # The one place the version is written.
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert quillmere_cpp.__version__ == version


def test_empty_tokenizer():
    tok = quillmere_cpp.Tokenizer()
    assert tok.vocab_size == 0
    assert tok.tokenizer_path == ""
    assert tok.model_name == "BPE"
    assert tok.token_to_id("a") is None
    assert tok.id_to_token(0) == ""


@pytest.mark.parametrize(
    "doc, model_name, vocab_size",
    [
        (bpe_tokenizer_json({"a": 0, "b": 1, "ab": 2}, ["a b"], added=[("<|endoftext|>", 3)]), "BPE", 4),
        (bpe_tokenizer_json({"a": 0, "b": 1, "ab": 2}, [["a", "b"]]), "BPE", 3),
        ({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "un": 1, "##aff": 2}}},
         "WordPiece", 3),
        ({"model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.5], ["ab", -2.0]]}},
         "Unigram", 3),
        ('{"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2,}, "merges": ["a b",],},}', "BPE", 3),
    ],
)
def test_loads_every_model_form(write_tokenizer, doc, model_name, vocab_size):
    path = write_tokenizer(doc)
    tok = quillmere_cpp.Tokenizer(path)
    assert tok.model_name == model_name
    assert tok.vocab_size == vocab_size
    assert tok.tokenizer_path == path
    for token_id in range(vocab_size):
        token = tok.id_to_token(token_id)
        assert token != ""
        assert tok.token_to_id(token) == token_id


def test_missing_file_raises_runtime_error(tmp_path):
    path = str(tmp_path / "missing.json")
    with pytest.raises(RuntimeError, match="^failed to read tokenizer file: ") as info:
        quillmere_cpp.Tokenizer(path)
    assert str(info.value) == "failed to read tokenizer file: " + path


@pytest.mark.parametrize(
    "text, where",
    [
        ('{"model": {"vocab": {}}}',
         "the file has no vocabulary (no model vocab, no added tokens)"),
        ('{"model": {"vocab": {"a": 1.0}}}', "at byte 27 (line 1, column 28): expected ',' or '}'"),
        ('{"model": {"vocab": {"a": 4294967296}}}',
         "at byte 26 (line 1, column 27): expected an id (an integer from 0 to 4294967295)"),
        ('{"model": {"vocab": {"a": 0}, "unk_token": 5}}',
         "at byte 43 (line 1, column 44): expected a string"),
        ('{"model": {"vocab": {"a": 0}}', "at byte 29 (line 1, column 30): expected ',' or '}'"),
        ('{"model": {"vocab": {"a": 0}}, "x": ' + "[" * 100000,
         "at byte 36 (line 1, column 37): expected a JSON value"),
        ('{"model":\n  {"vocab": {"a" 0}}}', "at byte 27 (line 2, column 18): expected ':'"),
        ("[1]", "at byte 0 (line 1, column 1): expected '{'"),
        ('{"added_tokens": [{"id": "x", "content": "a"}]}',
         "at byte 25 (line 1, column 26): expected an id (an integer from 0 to 4294967295)"),
    ],
)
def test_failed_load_keeps_earlier_model(write_tokenizer, text, where):
    good = write_tokenizer(bpe_tokenizer_json({"hello": 0, "world": 1}))
    bad = write_tokenizer(text)
    tok = quillmere_cpp.Tokenizer(good)
    with pytest.raises(RuntimeError) as info:
        tok.load(bad)
    # The message says where reading stopped and what was expected there.
    assert str(info.value) == f"failed to parse tokenizer.json: {bad}: {where}"
    assert tok.tokenizer_path == good
    assert tok.vocab_size == 2
    assert tok.token_to_id("world") == 1


def test_lookups_reject_wrong_types(write_tokenizer):
    tok = quillmere_cpp.Tokenizer(write_tokenizer(bpe_tokenizer_json({"a": 0})))
    with pytest.raises(TypeError):
        tok.id_to_token(-1)
    with pytest.raises(TypeError):
        tok.token_to_id(5)


def test_a_vocabulary_entry_that_is_not_unicode_is_refused(write_tokenizer):
    # A lone surrogate escape would be stored as bytes that are not UTF-8:
    # no text could match it, and id_to_token could not return it.
    path = write_tokenizer('{"model": {"vocab": {"a": 0, "\\ud800": 1}}}')
    with pytest.raises(RuntimeError, match="^invalid vocabulary entry at id 1: not valid Unicode$"):
        quillmere_cpp.Tokenizer(path)
