"""Reading tokenize outputs back through quillmere_cpp.data.TokenShards."""

import json
import os
from pathlib import Path

import numpy as np
import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json
from quillmere_cpp.data import TokenShards

EOS = "<|endoftext|>"
BOS = "<s>"
TEXTS = ["the quick fox", "x", "the the the quick ing fox " * 5, "fox", "ing the", "é quick"] * 4


@pytest.fixture
def tokenizer_path(tmp_path):
    doc = byte_level_bpe_json(["the", " the", " quick", "ing", " fox"], extra_tokens=[BOS, EOS])
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return str(path)


def run_tokenize(tokenizer_path, out, texts=TEXTS, **fields):
    corpus = Path(out).parent / (Path(out).name + ".jsonl")
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts), encoding="utf-8")
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(out)
    args.env_file = str(Path(out).parent / "no.env")
    args.max_tokens_per_shard = 7  # documents straddle shards
    for key, value in fields.items():
        setattr(args, key, value)
    quillmere_cpp.tokenize(args, [str(corpus)])
    return out


def raw_stream(out):
    """The ids of every shard in meta.json's order, read plainly."""
    meta = json.loads((Path(out) / "meta.json").read_text())
    dtype = {"uint16": "<u2", "uint32": "<u4"}[meta["dtype"]]
    return np.concatenate([np.fromfile(Path(out) / "shards" / s["file"], dtype=dtype)
                           for s in meta["shards"]])


def encoded_docs(tokenizer_path, texts, bos="", eos=EOS):
    tok = quillmere_cpp.Tokenizer(tokenizer_path)
    return [tok.encode(t, bos_token=bos, eos_token=eos) for t in texts]


def test_length_and_slices_match_the_shards(tmp_path, tokenizer_path):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    shards = TokenShards(out)
    stream = raw_stream(out)
    assert shards.num_shards > 3 and len(shards) == len(stream)
    n = len(stream)
    for key in [slice(None), slice(0, 7), slice(5, 9), slice(3, n - 2), slice(-10, None),
                slice(6, 6), slice(9, 2), slice(1, n, 3), slice(n - 1, 2, -4), slice(None, None, -1)]:
        np.testing.assert_array_equal(shards[key], stream[key], err_msg=str(key))
    for i in [0, 6, 7, n - 1, -1, -n]:
        assert shards[i] == stream[i]
    with pytest.raises(IndexError):
        shards[n]


def test_slice_inside_one_shard_is_a_view(tmp_path, tokenizer_path):
    shards = TokenShards(run_tokenize(tokenizer_path, tmp_path / "out"))
    inside = shards[1:6]
    assert not inside.flags.owndata and isinstance(inside.base, np.memmap)
    across = shards[5:9]
    assert across.flags.owndata and across.size == 4


def test_documents_are_the_encoded_texts(tmp_path, tokenizer_path):
    cases = [({}, "", EOS), ({"add_eos": True, "bos_token": BOS}, BOS, EOS),
             ({"add_eos": False, "bos_token": BOS}, BOS, "")]
    for i, (fields, bos, eos) in enumerate(cases):
        out = run_tokenize(tokenizer_path, tmp_path / f"out{i}", **fields)
        shards = TokenShards(out)
        expected = encoded_docs(tokenizer_path, TEXTS, bos=bos, eos=eos)
        assert [d.tolist() for d in shards.documents()] == expected, fields
        assert shards.num_docs == len(TEXTS)
        assert shards.document(-1).tolist() == expected[-1]


def test_outputs_without_an_index_read_the_same(tmp_path, tokenizer_path):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    with_index = TokenShards(out).doc_starts
    indexes = sorted((Path(out) / "shards").glob("*.idx"))
    assert len(indexes) == TokenShards(out).num_shards
    for path in indexes:
        path.unlink()
    np.testing.assert_array_equal(TokenShards(out).doc_starts, with_index)


def test_no_boundary_has_no_documents(tmp_path, tokenizer_path):
    out = run_tokenize(tokenizer_path, tmp_path / "out", add_eos=False)
    assert not list((Path(out) / "shards").glob("*.idx"))
    shards = TokenShards(out)
    assert len(shards) > 0
    with pytest.raises(ValueError, match="no document boundary"):
        shards.num_docs


def test_damaged_outputs_fail_with_the_reason(tmp_path, tokenizer_path):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    shard = Path(out) / "shards" / "train_000001.bin"
    size = shard.stat().st_size
    os.truncate(shard, size - 2)
    with pytest.raises(ValueError) as info:
        TokenShards(out)
    assert str(info.value) == (f"shard size does not match meta.json: {shard} holds {size - 2} "
                               f"bytes, meta.json says {size // 2} ids ({size} bytes)")
    shard.unlink()
    with pytest.raises(FileNotFoundError, match="shard listed in meta.json is missing"):
        TokenShards(out)
    (Path(out) / "meta.json").unlink()
    with pytest.raises(FileNotFoundError, match="meta.json not found"):
        TokenShards(out)


def test_damaged_index_fails(tmp_path, tokenizer_path):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    index = Path(out) / "shards" / "train_000000.idx"
    index.write_bytes(np.array([0, 100], dtype="<u8").tobytes())
    with pytest.raises(ValueError, match="document index does not match its shard"):
        TokenShards(out).doc_starts


def is_window(stream, row):
    n = len(row)
    return any(np.array_equal(stream[o:o + n], row) for o in range(len(stream) - n + 1))


def test_random_windows_are_reproducible_pairs(tmp_path, tokenizer_path):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    shards = TokenShards(out)
    stream = raw_stream(out).astype(np.int64)
    x, y = shards.sample(16, 9, np.random.default_rng(7))
    x2, y2 = shards.sample(16, 9, np.random.default_rng(7))
    assert x.dtype == np.int64 and x.shape == y.shape == (16, 9)
    np.testing.assert_array_equal(x, x2)
    np.testing.assert_array_equal(y, y2)
    np.testing.assert_array_equal(x[:, 1:], y[:, :-1])
    for row in range(16):
        assert is_window(stream, np.append(x[row], y[row, -1]))
    x3, _ = shards.sample(16, 9, np.random.default_rng(8))
    assert not np.array_equal(x, x3)
    # A window as long as the stream allows starts at 0.
    whole, _ = shards.sample(2, len(stream) - 1, np.random.default_rng(0))
    np.testing.assert_array_equal(whole[0], stream[:-1])
    with pytest.raises(ValueError):
        shards.sample(1, len(stream), np.random.default_rng(0))


def test_random_windows_with_a_torch_generator(tmp_path, tokenizer_path):
    torch = pytest.importorskip("torch")
    shards = TokenShards(run_tokenize(tokenizer_path, tmp_path / "out"))
    x, y = shards.sample(4, 5, torch.Generator().manual_seed(3))
    x2, y2 = shards.sample(4, 5, torch.Generator().manual_seed(3))
    assert isinstance(x, torch.Tensor) and x.dtype == torch.int64 and tuple(x.shape) == (4, 5)
    assert torch.equal(x, x2) and torch.equal(y, y2)
    assert torch.equal(x[:, 1:], y[:, :-1])


def test_resumed_run_keeps_the_index_with_its_shards(tmp_path, tokenizer_path):
    """A killed run leaves ids past the last recorded file (and the pending
    index of the open shard); the resumed run cuts them off and its indexes
    list exactly the documents of a fresh run."""
    first, second = TEXTS[:9], TEXTS[9:]
    out = run_tokenize(tokenizer_path, tmp_path / "out", texts=first)
    meta = json.loads((Path(out) / "meta.json").read_text())
    last = Path(out) / "shards" / meta["shards"][-1]["file"]
    eos = quillmere_cpp.Tokenizer(tokenizer_path).token_to_id(EOS)
    with open(last, "ab") as f:
        f.write(np.array([1, eos, 2, 3, eos, 4], dtype="<u2").tobytes())
    Path(str(last)[:-4] + ".idx").unlink()
    corpus_b = tmp_path / "b.jsonl"
    corpus_b.write_text("".join(json.dumps({"text": t}) + "\n" for t in second), encoding="utf-8")
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(out)
    args.env_file = str(tmp_path / "no.env")
    args.max_tokens_per_shard = 7
    quillmere_cpp.tokenize(args, [str(tmp_path / "out.jsonl"), str(corpus_b)])
    shards = TokenShards(out)
    assert [d.tolist() for d in shards.documents()] == encoded_docs(tokenizer_path, TEXTS)
    assert not list((Path(out) / "shards").glob("*.tmp"))
    from_index = shards.doc_starts
    for path in (Path(out) / "shards").glob("*.idx"):
        path.unlink()
    np.testing.assert_array_equal(TokenShards(out).doc_starts, from_index)


@pytest.mark.parametrize("damage", ["empty", "shifted", "out of range", "unordered"])
def test_a_damaged_document_index_is_refused_naming_the_file(tmp_path, tokenizer_path, damage):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    indexes = sorted((Path(out) / "shards").glob("*.idx"))
    target = next(p for p in indexes if np.fromfile(p, dtype="<u8").size >= 2)
    starts = np.fromfile(target, dtype="<u8")
    damaged = {"empty": starts[:0], "shifted": starts + 1,
               "out of range": np.append(starts, 10**6),
               "unordered": starts[::-1]}[damage].astype("<u8")
    damaged.tofile(target)
    with pytest.raises(ValueError, match="document index does not match its shard: " + str(target)):
        TokenShards(out).num_docs


@pytest.mark.parametrize("key, value", [
    ("shards", 5), ("shards", [{"file": "../../etc/passwd", "num_tokens": 1}]),
    ("shards", [{"file": "train_000000.bin", "num_tokens": "7"}]), ("total_tokens", None),
    ("dtype", 2), ("vocab_size", -1), ("eos_id", "x"), ("layout", {"shards": "/tmp"}),
])
def test_wrong_types_in_meta_json_name_the_key(tmp_path, tokenizer_path, key, value):
    out = run_tokenize(tokenizer_path, tmp_path / "out")
    meta_path = Path(out) / "meta.json"
    meta = json.loads(meta_path.read_text(encoding="utf-8"))
    meta[key] = value
    meta_path.write_text(json.dumps(meta), encoding="utf-8")
    with pytest.raises(ValueError, match=f"meta.json has an invalid {key}: "):
        TokenShards(out)
