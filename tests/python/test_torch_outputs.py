import gzip
import http.server
import json
import os
import stat
import subprocess
import sys
import threading

import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


@pytest.fixture
def tok(write_tokenizer):
    doc = byte_level_bpe_json(["a b", " b", "Hello", " world", "é"],
                              extra_tokens=["<s>", "</s>", "<pad>"])
    return quillmere_cpp.Tokenizer(write_tokenizer(doc))


def write_jsonl(path, records):
    with open(path, "w", encoding="utf-8") as f:
        for record in records:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
    return str(path)


def test_module_works_without_torch():
    """Only the tensor methods need torch; they fail with the import error."""
    script = (
        "import sys\n"
        "sys.modules['torch'] = None\n"
        "import quillmere_cpp\n"
        "t = quillmere_cpp.Tokenizer()\n"
        "assert t.encode('x') == []\n"
        "for call in (lambda: t.encode_to_torch('x'),\n"
        "             lambda: t.encode_batch_to_torch(['x']),\n"
        "             lambda: t.tokenize_inputs_to_torch([])):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError as e:\n"
        "        assert 'torch' in str(e), e\n"
        "    else:\n"
        "        raise AssertionError('no ImportError')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_tokenizer_without_model_encodes_nothing(torch):
    empty = quillmere_cpp.Tokenizer()
    assert empty.encode("some text") == []
    assert empty.encode_to_torch("some text").tolist() == []
    assert empty.encode_batch_to_torch(["x", "y"])["input_ids"].shape == (2, 0)


@pytest.mark.parametrize("text", ["", "a b b", "Hello world", "é" * 50, "mixed ✓ text\n"])
@pytest.mark.parametrize("specials", [{}, {"bos_token": "<s>", "eos_token": "</s>"}])
def test_encode_to_torch_equals_encode(torch, tok, text, specials):
    t = tok.encode_to_torch(text, **specials)
    assert t.dtype == torch.int64
    assert t.dim() == 1
    assert t.tolist() == tok.encode(text, **specials)


@pytest.mark.parametrize("name, attr", [
    ("int64", "int64"), ("long", "int64"), ("LONG", "int64"), ("Int32", "int32"),
    ("int16", "int16"), ("SHORT", "int16"), ("uint8", "uint8"),
])
def test_dtype_names(torch, tok, name, attr):
    text = "xyz!"  # single-byte ids below 128, which every dtype holds
    t = tok.encode_to_torch(text, dtype=name)
    assert t.dtype == getattr(torch, attr)
    assert t.tolist() == tok.encode(text)
    batch = tok.encode_batch_to_torch([text, "a"], dtype=name)
    assert batch["input_ids"].dtype == getattr(torch, attr)
    assert batch["lengths"].dtype == torch.int64


@pytest.mark.parametrize("name", ["uint16", "float32", "", "int", "int64 "])
def test_unsupported_dtype(torch, tok, tmp_path, name):
    with pytest.raises(RuntimeError) as info:
        tok.encode_to_torch("a", dtype=name)
    assert str(info.value) == "unsupported torch dtype: " + name
    with pytest.raises(RuntimeError, match="^unsupported torch dtype: "):
        tok.encode_batch_to_torch(["a"], dtype=name)
    path = write_jsonl(tmp_path / "d.jsonl", [{"text": "a"}])
    with pytest.raises(RuntimeError, match="^unsupported torch dtype: "):
        tok.tokenize_inputs_to_torch([path], dtype=name)


def test_unknown_special_token(torch, tok):
    with pytest.raises(RuntimeError) as info:
        tok.encode_to_torch("a", bos_token="<missing>")
    assert str(info.value) == "bos token not found in tokenizer: <missing> (set --bos-token / bos_token; the file has no special tokens)"
    with pytest.raises(RuntimeError) as info:
        tok.encode_batch_to_torch(["a"], eos_token="<gone>")
    assert str(info.value) == "eos token not found in tokenizer: <gone> (set --eos-token / eos_token; the file has no special tokens)"
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([], bos_token="<x>", eos_token="<y>")
    assert str(info.value) == "bos token not found in tokenizer: <x> (set --bos-token / bos_token; the file has no special tokens)"


def same_as_torch_tensor(torch, produce, values, dtype):
    """Our tensor, or our error, equals what torch.tensor makes of the list."""
    try:
        expected = torch.tensor(values, dtype=dtype)
    except Exception as e:
        with pytest.raises(type(e)) as info:
            produce()
        assert str(info.value) == str(e)
        return
    got = produce()
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert torch.equal(got, expected)


@pytest.mark.parametrize("dtype", ["int64", "int32", "int16", "uint8"])
def test_out_of_range_ids_are_left_to_torch(torch, write_tokenizer, dtype):
    # Ids beyond 255 exist: the uint8 tensor is refused the way torch refuses it.
    big = quillmere_cpp.Tokenizer(write_tokenizer(byte_level_bpe_json(["Hello", " world"])))
    ids = big.encode("Hello world")
    assert max(ids) > 255
    same_as_torch_tensor(torch, lambda: big.encode_to_torch("Hello world", dtype=dtype),
                         ids, getattr(torch, dtype))


def test_encode_batch_pads_on_the_right(torch, tok):
    out = tok.encode_batch_to_torch(["a b", "a"], pad_id=0)
    assert list(out) == ["input_ids", "lengths"]
    rows = tok.encode_batch(["a b", "a"])
    width = max(map(len, rows))
    assert len(rows[1]) < width
    assert out["input_ids"].shape == (2, width)
    assert out["input_ids"].tolist() == [r + [0] * (width - len(r)) for r in rows]
    assert out["lengths"].tolist() == [len(r) for r in rows]


@pytest.mark.parametrize("pad_id, dtype", [(-100, "int64"), (-1, "int16"), (-1, "uint8"),
                                           (70000, "int32"), (70000, "int16"), (0, "uint8")])
def test_padded_batch_equals_torch_tensor_of_the_rows(torch, tok, pad_id, dtype):
    texts = ["Hello world", "", "a b b", "é"]
    specials = {"bos_token": "<s>", "eos_token": "</s>"}
    rows = tok.encode_batch(texts, **specials)
    width = max(map(len, rows))
    padded = [r + [pad_id] * (width - len(r)) for r in rows]
    same_as_torch_tensor(
        torch, lambda: tok.encode_batch_to_torch(texts, pad_id=pad_id, dtype=dtype, **specials)["input_ids"],
        padded, getattr(torch, dtype))
    lengths = tok.encode_batch_to_torch(texts, pad_id=pad_id, dtype="int64", **specials)["lengths"]
    assert lengths.tolist() == [len(r) for r in rows]


def test_values_torch_wraps_stay_wrapped(torch, tok):
    # torch.tensor turns -1 into 255 for uint8 rather than refusing it.
    texts = ["xyz", "x"]
    rows = tok.encode_batch(texts)
    assert max(map(max, rows)) < 128
    padded = [r + [-1] * (3 - len(r)) for r in rows]
    same_as_torch_tensor(torch, lambda: tok.encode_batch_to_torch(texts, pad_id=-1, dtype="uint8")["input_ids"],
                         padded, torch.uint8)
    assert tok.encode_batch_to_torch(texts, pad_id=-1, dtype="uint8")["input_ids"][1, 2] == 255


def test_degenerate_batches(torch, tok):
    empty = tok.encode_batch_to_torch([])
    assert empty["input_ids"].shape == (0,)
    assert empty["lengths"].shape == (0,)
    assert empty["lengths"].dtype == torch.int64
    blanks = tok.encode_batch_to_torch(["", ""], dtype="int32")
    assert blanks["input_ids"].shape == (2, 0)
    assert blanks["input_ids"].dtype == torch.int32
    assert blanks["lengths"].tolist() == [0, 0]


def test_tensors_own_their_memory(torch, tok):
    ids = tok.encode_to_torch("Hello world a b")
    batch = tok.encode_batch_to_torch(["Hello", "a b"])["input_ids"]
    assert batch.is_contiguous()
    for t in (ids, batch):
        t.resize_(100)  # refused for memory that torch merely borrows
        assert t.shape == (100,)


@pytest.fixture
def corpus(tmp_path):
    texts_a = ["Hello world", "", "a b b", "é" * 3]
    texts_b = ["x" * 30000, "b"]
    a = write_jsonl(tmp_path / "a.jsonl", [{"text": t} for t in texts_a] + [{"other": "zzz"}])
    b = str(tmp_path / "b.json.gz")
    with gzip.open(b, "wt", encoding="utf-8") as f:
        for t in texts_b:
            f.write(json.dumps({"body": "ignored", "text": t}) + "\n")
    return [(a, texts_a), (b, texts_b)]


def slices(out):
    offsets = out["doc_offsets"].tolist()
    ids = out["token_ids"].tolist()
    return [ids[offsets[i]:offsets[i + 1]] for i in range(out["num_docs"])]


def test_tokenize_inputs_matches_encode(torch, tok, corpus):
    out = tok.tokenize_inputs_to_torch([path for path, _ in corpus], eos_token="</s>")
    assert list(out) == ["token_ids", "doc_offsets", "doc_lengths", "num_docs", "num_skipped", "sources"]
    assert out["token_ids"].dtype == torch.int64
    assert out["doc_offsets"].dtype == torch.int64 and out["doc_lengths"].dtype == torch.int64

    kept = [(path, t) for path, texts in corpus for t in texts if t]  # whole: no cut by default
    assert out["num_docs"] == len(kept)
    assert out["sources"] == [path for path, _ in kept]
    docs = slices(out)
    assert docs == [tok.encode(t, eos_token="</s>") for _, t in kept]
    assert all(d[-1] == tok.token_to_id("</s>") for d in docs)
    assert out["doc_lengths"].tolist() == [len(d) for d in docs]
    offsets = out["doc_offsets"].tolist()
    assert offsets[0] == 0 and offsets[-1] == len(out["token_ids"])
    # Empty records never reach the tokenizer: neither kept nor counted.
    assert out["num_skipped"] == 0


def test_long_records_are_cut_to_max_chars_code_points(torch, tok, tmp_path):
    text = "é" * 25000 + "a b" * 3000  # well over 20000 code points, twice as many bytes
    path = write_jsonl(tmp_path / "long.jsonl", [{"text": text}])
    # The default keeps whole documents.
    out = tok.tokenize_inputs_to_torch([path])
    assert slices(out) == [tok.encode(text)]
    at_20000 = tok.tokenize_inputs_to_torch([path], max_chars=20000)
    assert slices(at_20000) == [tok.encode(text[:20000])]
    unlimited = tok.tokenize_inputs_to_torch([path], max_chars=0)
    assert slices(unlimited) == [tok.encode(text)]
    cut = tok.tokenize_inputs_to_torch([path], max_chars=3, bos_token="<s>")
    assert slices(cut) == [tok.encode("ééé", bos_token="<s>")]


def test_short_records_are_skipped(torch, tok, tmp_path):
    path = write_jsonl(tmp_path / "s.jsonl", [{"text": t} for t in ["ab", "abc", " ", "é" * 3, "abcd"]])
    out = tok.tokenize_inputs_to_torch([path], min_chars=3, text_field="text", dtype="int32")
    assert out["num_skipped"] == 2
    assert out["num_docs"] == 3
    assert slices(out) == [tok.encode(t) for t in ["abc", "é" * 3, "abcd"]]
    assert out["sources"] == [path] * 3
    everything = tok.tokenize_inputs_to_torch([path], min_chars=0)
    assert everything["num_skipped"] == 0 and everything["num_docs"] == 5


def test_nothing_to_read(torch, tok, tmp_path):
    for inputs in ([], [write_jsonl(tmp_path / "none.jsonl", [{"other": "x"}])]):
        out = tok.tokenize_inputs_to_torch(inputs, eos_token="</s>")
        assert out["num_docs"] == 0 and out["num_skipped"] == 0
        assert out["token_ids"].shape == (0,) and out["token_ids"].dtype == torch.int64
        assert out["doc_offsets"].tolist() == [0]
        assert out["doc_lengths"].tolist() == []
        assert out["sources"] == []


def test_input_errors(torch, tok, tmp_path):
    missing = str(tmp_path / "missing.jsonl")
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([missing])
    assert str(info.value) == "input does not exist: " + missing
    bad = tmp_path / "bad.json"
    bad.write_text("5")
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([str(bad)])
    assert str(info.value) == "failed to parse json document: " + str(bad)
    for bad_count in ({"min_chars": -1}, {"max_chars": -5}):
        with pytest.raises(TypeError):
            tok.tokenize_inputs_to_torch([], **bad_count)


def test_duplicate_inputs_are_read_once(torch, tok, tmp_path):
    path = write_jsonl(tmp_path / "d.jsonl", [{"text": "a b"}])
    out = tok.tokenize_inputs_to_torch([path, "file://" + path])
    assert out["num_docs"] == 1 and out["sources"] == [path]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def http_root(tmp_path):
    """Serves tmp_path/"www" on a loopback port; yields (directory, base URL, request log)."""
    root = tmp_path / "www"
    root.mkdir()
    requests = []

    class Handler(QuietHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(root), **kwargs)

        def do_GET(self):
            requests.append(self.path)
            super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield root, f"http://127.0.0.1:{server.server_address[1]}", requests
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """A system temporary directory of the test's own."""
    root = tmp_path / "systmp"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    return root


def test_remote_inputs_are_cached_owner_only(torch, tok, http_root, temp_root):
    www, base, requests = http_root
    write_jsonl(www / "remote.jsonl", [{"text": "Hello world"}, {"text": "a b"}])
    url = base + "/remote.jsonl"
    out = tok.tokenize_inputs_to_torch([url])
    assert out["sources"] == [url, url]
    assert slices(out) == [tok.encode("Hello world"), tok.encode("a b")]
    for d in (temp_root / "quillmere_cpp", temp_root / "quillmere_cpp" / "remote_inputs"):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    assert len(list((temp_root / "quillmere_cpp" / "remote_inputs").iterdir())) == 1
    again = tok.tokenize_inputs_to_torch([url])
    assert torch.equal(again["token_ids"], out["token_ids"])
    assert requests == ["/remote.jsonl"]  # the second call read the cache


def test_cache_dir_others_can_write_is_refused(torch, tok, http_root, temp_root, tmp_path):
    www, base, requests = http_root
    write_jsonl(www / "remote.jsonl", [{"text": "a b"}])
    shared = temp_root / "quillmere_cpp"
    shared.mkdir()
    os.chmod(shared, 0o777)
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([base + "/remote.jsonl"])
    assert str(info.value) == f"refusing remote cache dir writable by other users: {shared}"
    assert requests == []
    # Local inputs do not depend on the remote cache.
    local = write_jsonl(tmp_path / "local.jsonl", [{"text": "a b"}])
    assert tok.tokenize_inputs_to_torch([local])["num_docs"] == 1


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="needs root to give a directory to another user")
def test_cache_dir_of_another_user_is_refused(torch, tok, http_root, temp_root):
    www, base, requests = http_root
    write_jsonl(www / "remote.jsonl", [{"text": "a b"}])
    url = base + "/remote.jsonl"
    # Another user got there first and planted a file under the cache name.
    cache = temp_root / "quillmere_cpp" / "remote_inputs"
    cache.mkdir(parents=True, mode=0o700)
    tok.tokenize_inputs_to_torch([url])
    (planted,) = list(cache.iterdir())
    write_jsonl(planted, [{"text": "planted"}])
    for d in (cache, cache.parent):
        os.chown(d, 65534, 65534)
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([url])
    assert str(info.value) == f"refusing remote cache dir owned by another user: {cache.parent}"
    os.chown(cache.parent, 0, 0)
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([url])
    assert str(info.value) == f"refusing remote cache dir owned by another user: {cache}"
