"""The Python-native surface: keyword records with a repr, list fields that
change in place, pickling, and the package owning its classes."""
import inspect
import json
import pickle
import pydoc

import numpy as np
import pytest

import quillmere_cpp
from quillmere_cpp import TokenizeArgs, TrainConfig, TrainerKind
from conftest import byte_level_bpe_json


@pytest.mark.parametrize("cls, fields", [
    (TrainConfig, {"vocab_size": 1000, "trainer": TrainerKind.bpe, "special_tokens": ["<s>"],
                   "pre_tokenizer": "cl100k", "template": "t.json"}),
    (TokenizeArgs, {"threads": 2, "input_entries": ["a.jsonl"], "eos_token": "</s>"}),
])
def test_records_take_keywords_and_show_what_differs(cls, fields):
    record = cls(**fields)
    for name, value in fields.items():
        assert getattr(record, name) == value
    assert repr(cls()) == cls.__name__ + "()"
    shown = repr(record)
    assert shown.startswith(cls.__name__ + "(") and all(f"{n}=" in shown for n in fields)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'vocab'"):
        cls(vocab=3)
    with pytest.raises(TypeError):
        cls(threads=-1)


def test_list_fields_change_in_place():
    cfg = TrainConfig()
    cfg.special_tokens.append("<x>")
    cfg.special_tokens.extend(["<y>", "<z>"])
    cfg.special_tokens.remove("<y>")
    cfg.special_tokens[0] = "<eot>"
    cfg.special_tokens += ["<w>"]
    assert cfg.special_tokens == ["<eot>", "<x>", "<z>", "<w>"]
    del cfg.special_tokens[1:3]
    assert cfg.special_tokens == ["<eot>", "<w>"]
    args = TokenizeArgs()
    args.input_entries.append("a.jsonl")
    assert args.input_entries == ["a.jsonl"]
    # The list is a copy that writes back, never a view that outlives a new value.
    held = args.input_entries
    args.input_entries = ["b.jsonl"]
    assert held == ["a.jsonl"] and args.input_entries == ["b.jsonl"]
    assert pickle.loads(pickle.dumps(cfg.special_tokens)) == ["<eot>", "<w>"]


def test_a_tokenizer_pickles_as_its_file(tmp_path):
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(byte_level_bpe_json(["the", " quick"], extra_tokens=["<s>"])),
                    encoding="utf-8")
    tok = quillmere_cpp.Tokenizer(str(path))
    data = pickle.dumps(tok)
    path.unlink()  # another machine: the file is not there
    copy = pickle.loads(data)
    text = "the quick thé"
    assert copy.encode(text) == tok.encode(text)
    assert copy.vocab_size == tok.vocab_size and copy.tokenizer_path == str(path)
    assert pickle.loads(pickle.dumps(copy)).encode(text) == tok.encode(text)
    empty = pickle.loads(pickle.dumps(quillmere_cpp.Tokenizer()))
    assert empty.vocab_size == 0
    # A file changed after loading is refused, not pickled as something else.
    path.write_text(json.dumps(byte_level_bpe_json(["quick"])), encoding="utf-8")
    with pytest.raises(RuntimeError, match="changed or vanished since it was loaded"):
        pickle.dumps(tok)


def test_token_shards_pickle_without_their_maps(tmp_path):
    from quillmere_cpp.data import TokenShards
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(byte_level_bpe_json(["the"], extra_tokens=["<|endoftext|>"])),
                    encoding="utf-8")
    corpus = tmp_path / "c.jsonl"
    corpus.write_text("".join(json.dumps({"text": "the text " * 2000}) + "\n" for _ in range(30)))
    quillmere_cpp.tokenize(TokenizeArgs(tokenizer_path=str(path), out_dir=str(tmp_path / "out"),
                                        env_file=str(tmp_path / "no.env")), [str(corpus)])
    shards = TokenShards(tmp_path / "out")
    before = len(pickle.dumps(shards))
    shards.sample(4, 16, generator=np.random.default_rng(0))
    assert len(shards.doc_starts) == 30
    data = pickle.dumps(shards)
    assert len(data) <= before + 64 and len(data) < 4096, len(data)
    copy = pickle.loads(data)
    assert np.array_equal(copy[0:len(copy)], shards[0:len(shards)])
    assert copy.num_docs == shards.num_docs == 30


def test_the_package_owns_its_classes():
    for obj in (quillmere_cpp.Tokenizer, quillmere_cpp.TrainConfig, quillmere_cpp.TokenizeArgs,
                quillmere_cpp.train, quillmere_cpp.QuillmereError):
        assert obj.__module__ == "quillmere_cpp", obj
    page = pydoc.plain(pydoc.render_doc(quillmere_cpp))
    for name in ("class Tokenizer", "class TrainConfig", "class TokenizeArgs", "class InputError",
                 "train_from_iterator("):
        assert name in page, name


def _stub_docstrings():
    """(name, docstring) of every class, function, method and field the
    stub documents, read with ast as an editor reads it."""
    import ast
    import inspect
    import pathlib
    stub = pathlib.Path(quillmere_cpp.__file__).with_name("_core.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and ast.get_docstring(node):
            yield node.name, ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for member, after in zip(node.body, node.body[1:] + [None]):
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    yield f"{node.name}.{member.name}", ast.get_docstring(member)
                elif (isinstance(member, ast.AnnAssign) and isinstance(after, ast.Expr)
                      and isinstance(after.value, ast.Constant)):
                    yield f"{node.name}.{member.target.id}", inspect.cleandoc(after.value.value)


def test_runtime_docstrings_are_the_stubs():
    checked = 0
    for name, doc in _stub_docstrings():
        obj = quillmere_cpp
        for part in name.split("."):
            obj = getattr(obj, part)
        runtime = "\n\n" + inspect.cleandoc(obj.__doc__ or "") + "\n\n"
        # pybind11 puts the signature before the text, and an enum's members
        # after it.
        assert "\n\n" + doc + "\n\n" in runtime, name
        checked += 1
    assert checked > 90  # the classes, their methods and every option field
