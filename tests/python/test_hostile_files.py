"""Broken and hostile tokenizer.json files are refused at load with a message
naming the field and the value, never half-read. Where the format's home
library (`tokenizers`, a black box) refuses a file, so do we."""
import json

import pytest

import quillmere_cpp

tokenizers = pytest.importorskip("tokenizers")


def bpe(vocab, merges, **model):
    return {"version": "1.0", "added_tokens": [], "normalizer": None, "pre_tokenizer": None,
            "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "vocab": vocab, "merges": merges, **model}}


def unigram(vocab, unk_id):
    return {"model": {"type": "Unigram", "vocab": vocab, "unk_id": unk_id}}


def added(*tokens):
    doc = bpe({"a": 0, "b": 1}, [])
    doc["added_tokens"] = [{"id": i, "content": c, "single_word": False, "lstrip": False,
                            "rstrip": False, "normalized": False, "special": True} for i, c in tokens]
    return doc


HOSTILE = [
    ("merge result missing", bpe({"H": 0, "e": 1, "l": 2, "o": 3, " ": 4}, ["H e"]),
     'invalid BPE merge 1 ("H" "e"): "He" is not in the vocabulary', True),
    ("merge symbol missing", bpe({"b": 0, "ab": 1}, ["a b"]),
     'invalid BPE merge 1 ("a" "b"): "a" is not in the vocabulary', True),
    ("merge of three", bpe({"a": 0, "b": 1, "ab": 2}, ["a b c"]),
     'invalid BPE merge 1: expected two symbols, got "a b c"', True),
    ("merge of one", bpe({"a": 0, "b": 1, "ab": 2}, ["a b", "ab"]),
     'invalid BPE merge 2: expected two symbols, got "ab"', True),
    ("unk_id far out", unigram([["a", -1.0], ["b", -2.0]], 10**9),
     "invalid Unigram unk_id: 1000000000 (the vocabulary has 2 pieces)", True),
    ("score -inf", unigram([["a", -1.0], ["b", "NEGINF"]], 0),
     'invalid Unigram score of piece 2 ("b"): -inf', True),
    ("score +inf", unigram([["a", "POSINF"], ["b", -2.0]], 0),
     'invalid Unigram score of piece 1 ("a"): inf', True),
    ("wordpiece unk missing", {"model": {"type": "WordPiece", "unk_token": "[UNK]",
                                         "continuing_subword_prefix": "##",
                                         "max_input_chars_per_word": 100, "vocab": {"a": 0}}},
     'invalid WordPiece unk_token: "[UNK]" is not in the vocabulary', False),
    ("content at two ids", added((2, "<x>"), (3, "<x>")),
     'invalid added_tokens: "<x>" at ids 2 and 3', False),
    ("two contents at one id", added((2, "<x>"), (2, "<y>")),
     'invalid added_tokens: id 2 names "<x>" and "<y>"', False),
    ("lone surrogate", bpe({"a": 0, "SURROGATE": 1}, []),
     "invalid vocabulary entry at id 1: not valid Unicode", False),
]


def write(path, doc):
    text = json.dumps(doc).replace('"NEGINF"', "-1e400").replace('"POSINF"', "1e400")
    text = text.replace('"SURROGATE"', '"\\ud800"')
    path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("name, doc, message, home_refuses", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_files_are_refused(tmp_path, name, doc, message, home_refuses):
    path = tmp_path / "tokenizer.json"
    write(path, doc)
    with pytest.raises(RuntimeError) as info:
        quillmere_cpp.Tokenizer(str(path))
    assert str(info.value) == message
    tok = quillmere_cpp.Tokenizer()
    with pytest.raises(RuntimeError):
        tok.load(str(path))
    assert tok.vocab_size == 0  # nothing half-read
    if home_refuses:  # by an error, or for one of these files a panic
        with pytest.raises(BaseException):
            tokenizers.Tokenizer.from_file(str(path))


def test_a_valid_file_still_loads_and_the_run_names_the_file(tmp_path):
    path = tmp_path / "tokenizer.json"
    write(path, bpe({"H": 0, "e": 1, "He": 2}, ["H e"]))
    assert quillmere_cpp.Tokenizer(str(path)).encode("He") == [2]
    write(path, HOSTILE[0][1])
    corpus = tmp_path / "c.jsonl"
    corpus.write_text(json.dumps({"text": "Hello He"}) + "\n")
    args = quillmere_cpp.TokenizeArgs(tokenizer_path=str(path), out_dir=str(tmp_path / "out"),
                                      env_file=str(tmp_path / "no.env"), eos_token="")
    args.add_eos = False
    with pytest.raises(quillmere_cpp.TokenizerFileError, match="is not in the vocabulary"):
        quillmere_cpp.tokenize(args, [str(corpus)], verbose=False)


def test_a_regex_that_reaches_its_limit_is_an_error_never_no_match(tmp_path):
    doc = bpe({c: i for i, c in enumerate("ab!")}, [])
    doc["pre_tokenizer"] = {"type": "Split", "pattern": {"Regex": "(a+)+$"}, "behavior": "Isolated",
                            "invert": False}
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    tok = quillmere_cpp.Tokenizer(str(path))
    assert tok.encode("aab") == [0, 0, 1]  # an ordinary text still cuts
    hostile = "a" * 40 + "!"
    for call in (lambda: tok.encode(hostile), lambda: tok.encode_batch(["ab", hostile], num_threads=2)):
        with pytest.raises(ValueError) as info:
            call()
        assert isinstance(info.value, quillmere_cpp.RegexLimitError)
        assert str(info.value) == ("regex match limit reached for pattern (a+)+$ at byte 0 of a "
                                   "text of 41 bytes")
    corpus = tmp_path / "c.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in ["ab", hostile]))
    args = quillmere_cpp.TokenizeArgs(tokenizer_path=str(path), out_dir=str(tmp_path / "out"),
                                      env_file=str(tmp_path / "no.env"), eos_token="", threads=1)
    args.add_eos = False
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(args, [str(corpus)], verbose=False)
    assert str(info.value).endswith(f"bytes: document 2 of {corpus}")
