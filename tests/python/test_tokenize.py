"""Whole tokenize runs: from Python through `tokenize` and from the
QuillmereTokenize command-line program."""

import array
import collections
import gzip
import json
import lzma
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json, find_tokenize_program

EOS = "<|endoftext|>"
BOS = "<s>"


CLI = find_tokenize_program()
needs_cli = pytest.mark.skipif(CLI is None, reason="QuillmereTokenize program not found")


@pytest.fixture
def tokenizer_path(tmp_path):
    doc = byte_level_bpe_json(["the", " the", " quick", "ing", " fox", "é"], extra_tokens=[BOS, EOS])
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return str(path)


def make_args(tokenizer_path, out_dir, **fields):
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(out_dir)
    args.env_file = str(Path(out_dir).parent / "no.env")
    for key, value in fields.items():
        setattr(args, key, value)
    return args


def jsonl(records):
    return "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records).encode("utf-8")


def write_corpus(directory):
    """Three files in three formats; returns (paths, texts per file)."""
    directory.mkdir(parents=True, exist_ok=True)
    a = ["the quick fox", "", "x", "thé quick brown fox " * 6, "ing ing ing", "émoji 🦊 fox"]
    b = ["the end", "a", "  spaced   out  ", "quick" * 20]
    c = ["parquet row one", "", "row three with the fox", "z"]
    pa = directory / "a.jsonl"
    pa.write_bytes(jsonl([{"text": t} for t in a] + [{"other": "no text field"}]))
    pb = directory / "b.jsonl.gz"
    pb.write_bytes(gzip.compress(jsonl([{"text": t, "id": i} for i, t in enumerate(b)])))
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow
    pc = directory / "c.parquet"
    pq.write_table(pyarrow.table({"text": c}), pc)
    return [str(pa), str(pb), str(pc)], [a, b, c]


def kept_documents(texts, min_chars, max_chars):
    kept = []
    for t in texts:
        if not t or len(t) < min_chars:
            continue
        kept.append(t[:max_chars] if max_chars else t)
    return kept


def read_stream(out_dir):
    meta = json.loads((Path(out_dir) / "meta.json").read_text(encoding="utf-8"))
    typecode = {"uint16": "H", "uint32": "I"}[meta["dtype"]]
    ids = array.array(typecode)
    assert array.array(typecode).itemsize == (2 if typecode == "H" else 4)
    for shard in meta["shards"]:
        data = (Path(out_dir) / "shards" / shard["file"]).read_bytes()
        assert len(data) == shard["num_tokens"] * ids.itemsize
        ids.frombytes(data)
    if sys.byteorder != "little":
        ids.byteswap()
    assert len(ids) == meta["total_tokens"]
    return meta, list(ids)


def expected_ids(tokenizer_path, documents, bos="", eos=EOS):
    tok = quillmere_cpp.Tokenizer(tokenizer_path)
    ids = []
    for doc in documents:
        ids.extend(tok.encode(doc, bos_token=bos, eos_token=eos))
    return ids


def split_documents(ids, eos_id):
    docs, current = [], []
    for i in ids:
        current.append(i)
        if i == eos_id:
            docs.append(tuple(current))
            current = []
    assert not current
    return docs


def run_cli(*argv, **kwargs):
    return subprocess.run([CLI, *argv], capture_output=True, text=True, **kwargs)


# --- the Python surface -------------------------------------------------------


def test_tokenize_args_defaults_and_types():
    a = quillmere_cpp.TokenizeArgs()
    assert (a.env_file, a.data_glob, a.data_list, a.input_entries) == (".env", "", "", [])
    assert (a.text_field, a.tokenizer_path, a.out_dir) == ("text", "tokenizer.json", "data/tokens")
    assert (a.max_tokens_per_shard, a.encode_batch_size, a.min_chars, a.max_chars) == (50000000, 256, 1, 0)
    assert (a.max_docs, a.progress_every, a.threads, a.cache_max_entries, a.max_memory_mb) == (0, 10000, 0, 50000, 0)
    assert (a.add_eos, a.eos_token, a.bos_token) == (True, EOS, "")
    assert (a.prescan_records, a.resume) == (False, True)
    entries = a.input_entries
    entries.append("x")
    assert a.input_entries == ["x"]  # list fields change in place
    a.input_entries = ["x", "y"]
    assert a.input_entries == ["x", "y"]
    with pytest.raises(TypeError):
        a.threads = -1
    with pytest.raises(TypeError):
        a.out_dir = 5


# --- the stream ---------------------------------------------------------------


def test_single_thread_stream_is_every_kept_document_in_order(tmp_path, tokenizer_path):
    files, texts = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, threads=1, min_chars=2, max_chars=40, bos_token=BOS,
                     max_tokens_per_shard=37)
    quillmere_cpp.tokenize(args, files)
    meta, ids = read_stream(out)
    docs = [d for t in texts for d in kept_documents(t, 2, 40)]
    assert ids == expected_ids(tokenizer_path, docs, bos=BOS)
    skipped = sum(1 for t in texts for d in t if d and len(d) < 2)
    assert (meta["num_docs"], meta["num_skipped"]) == (len(docs), skipped)
    assert meta["input_files"] == files and meta["dtype"] == "uint16"
    # Rotation: every shard but the last is full.
    sizes = [s["num_tokens"] for s in meta["shards"]]
    assert len(sizes) > 2 and all(n == 37 for n in sizes[:-1]) and 0 < sizes[-1] <= 37
    assert [s["file"] for s in meta["shards"]] == [f"train_{i:06d}.bin" for i in range(len(sizes))]
    assert args.input_entries == []  # the caller's object is untouched


@pytest.mark.parametrize("threads,batch", [(2, 256), (2, 3)])
def test_two_threads_give_the_same_documents(tmp_path, tokenizer_path, threads, batch):
    files, texts = write_corpus(tmp_path / "corpus")
    quillmere_cpp.tokenize(make_args(tokenizer_path, tmp_path / "out", threads=threads,
                                     encode_batch_size=batch, max_tokens_per_shard=50), files)
    _, ids = read_stream(tmp_path / "out")
    docs = [d for t in texts for d in kept_documents(t, 1, 0)]
    # Files reach the stream in input order whatever the thread count.
    assert ids == expected_ids(tokenizer_path, docs)


def test_one_file_with_in_file_threads_keeps_file_order(tmp_path, tokenizer_path):
    texts = [f"doc {i} the quick fox " * (i % 5 + 1) for i in range(700)]
    path = tmp_path / "one.jsonl"
    path.write_bytes(jsonl([{"text": t} for t in texts]))
    args = make_args(tokenizer_path, tmp_path / "out", threads=3, encode_batch_size=16)
    quillmere_cpp.tokenize(args, [str(path)])
    _, ids = read_stream(tmp_path / "out")
    assert ids == expected_ids(tokenizer_path, texts)


def test_a_large_file_beside_small_ones_is_encoded_by_every_thread(tmp_path, tokenizer_path,
                                                                     capfd):
    # Whole files per thread would leave one thread on the large file alone;
    # the files are taken in turn instead, each by both threads.
    big = [f"doc {i} the quick fox " * (i % 5 + 1) for i in range(700)]
    small = ["a small file", "of two documents"]
    paths = []
    for name, texts in [("big.jsonl", big), ("small.jsonl", small)]:
        paths.append(str(tmp_path / name))
        (tmp_path / name).write_bytes(jsonl([{"text": t} for t in texts]))
    args = make_args(tokenizer_path, tmp_path / "out", threads=2, encode_batch_size=16)
    quillmere_cpp.tokenize(args, paths)
    err = capfd.readouterr().err
    assert "Threads(file-level): 1\nThreads(in-file encode): 2\n" in err
    _, ids = read_stream(tmp_path / "out")
    assert ids == expected_ids(tokenizer_path, big + small)


@pytest.mark.parametrize("vocab_size,dtype", [(65535, "uint16"), (65536, "uint32")])
def test_width_follows_vocabulary_size(tmp_path, vocab_size, dtype):
    extra = [f"<x{i}>" for i in range(vocab_size - 256 - 1)] + [EOS]
    doc = byte_level_bpe_json([], extra_tokens=extra)
    tok_path = tmp_path / "wide.json"
    tok_path.write_text(json.dumps(doc), encoding="utf-8")
    corpus = tmp_path / "c.jsonl"
    corpus.write_bytes(jsonl([{"text": "ab"}, {"text": "ÿ"}]))
    quillmere_cpp.tokenize(make_args(str(tok_path), tmp_path / "out"), [str(corpus)])
    meta, ids = read_stream(tmp_path / "out")
    assert meta["dtype"] == dtype and meta["vocab_size"] == vocab_size
    assert ids == expected_ids(str(tok_path), ["ab", "ÿ"])
    assert ids[-1] == vocab_size - 1


def test_meta_json_records_the_run(tmp_path, tokenizer_path):
    # The exact layout is checked where it is written (format_meta_json, in
    # the C++ tests); here, the values a real run hands it.
    corpus = tmp_path / 'we"ird\\name.jsonl'
    corpus.write_bytes(jsonl([{"text": "the fox"}, {"text": "q"}]))
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, max_tokens_per_shard=5, add_eos=True, min_chars=2)
    quillmere_cpp.tokenize(args, [str(corpus)])
    meta = json.loads((out / "meta.json").read_text(encoding="utf-8"))
    del meta["created_at"]
    tok = quillmere_cpp.Tokenizer(tokenizer_path)
    n = len(tok.encode("the fox", eos_token=EOS))
    shard_sizes = [5] * (n // 5) + ([n % 5] if n % 5 else [])
    assert meta == {
        "tokenizer_path": tokenizer_path, "text_field": "text", "data_glob": "", "data_list": None,
        "num_input_files": 1, "input_files": [str(corpus)], "vocab_size": tok.vocab_size,
        "dtype": "uint16", "add_eos": True, "eos_token": EOS, "eos_id": tok.token_to_id(EOS),
        "bos_token": None, "bos_id": None, "max_tokens_per_shard": 5, "max_memory_mb": 0,
        "num_docs": 1, "num_skipped": 1, "num_truncated_docs": 0, "num_truncated_code_points": 0,
        "num_bad_records": 0, "total_tokens": n,
        "shards": [{"file": f"train_{i:06d}.bin", "num_tokens": s} for i, s in enumerate(shard_sizes)],
        "num_reused_files": 0,
        "layout": {"shards": "shards", "completed": "cache/completed.list",
                   "document_stream": "concatenated", "doc_boundary": "eos_token",
                   "doc_index": "shards/train_NNNNNN.idx"},
    }


def test_settings_block_and_prescan(tmp_path, tokenizer_path, capfd):
    files, texts = write_corpus(tmp_path / "corpus")
    args = make_args(tokenizer_path, tmp_path / "out", threads=3, prescan_records=True,
                     max_memory_mb=8, min_chars=2)
    quillmere_cpp.tokenize(args, files[:1])
    err = capfd.readouterr().err
    kept = len(kept_documents(texts[0], 2, 20000))
    lines = [line for line in err.splitlines() if ": " in line and "\r" not in line]
    assert lines[:7] == ["Files: 1", "Threads(file-level): 1", "Threads(in-file encode): 3",
                         "Token piece cache entries/worker: 50000", "Memory cap/worker: 8 MiB",
                         "Prescan docs: on", "Append EOS per doc: on"]
    assert f"Total docs (estimated): {kept}\n" in err
    assert "Tokenizer model: BPE\n" in err and "Input mode: python-list\n" in err
    skipped = sum(1 for t in texts[0] if t and len(t) < 2)
    assert f"done. docs={kept} skipped={skipped} total_tokens=" in err


# --- whole documents, cut reporting, empty inputs --------------------------------


def summary_line(err):
    return next(line for line in err.splitlines() if line.startswith("done. docs="))


def test_long_documents_are_kept_whole_unless_max_chars_is_set(tmp_path, tokenizer_path, capfd):
    long_doc = ("the quick fox é " * 4000)[:50000]
    assert len(long_doc) == 50000
    corpus = tmp_path / "long.jsonl"
    corpus.write_bytes(jsonl([{"text": long_doc}, {"text": "short"}, {"text": "x" * 20001}]))
    cases = [  # (max_chars, kept texts, documents cut, code points left out)
        (None, [long_doc, "short", "x" * 20001], 0, 0),
        (20000, [long_doc[:20000], "short", "x" * 20000], 2, 30001),
        (5, [long_doc[:5], "short", "x" * 5], 2, 49995 + 19996),
    ]
    for max_chars, kept, cut_docs, cut_points in cases:
        out = tmp_path / f"out{max_chars}"
        fields = {} if max_chars is None else {"max_chars": max_chars}
        args = make_args(tokenizer_path, out, threads=1, **fields)
        for attempt in ("first", "resumed"):  # reused files keep their counts
            capfd.readouterr()
            quillmere_cpp.tokenize(args, [str(corpus)])
            err = capfd.readouterr().err
            meta, ids = read_stream(out)
            assert ids == expected_ids(tokenizer_path, kept), (max_chars, attempt)
            assert (meta["num_truncated_docs"], meta["num_truncated_code_points"]) == \
                (cut_docs, cut_points), (max_chars, attempt)
            assert summary_line(err).endswith(
                f" truncated_docs={cut_docs} truncated_code_points={cut_points} bad_records=0"), \
                (max_chars, attempt)
        assert meta["num_reused_files"] == 1


@needs_cli
def test_the_program_keeps_whole_documents_by_default(tmp_path, tokenizer_path):
    long_doc = "é quick " * 6250
    corpus = tmp_path / "long.jsonl"
    corpus.write_bytes(jsonl([{"text": long_doc}]))
    proc = run_cli("--data-glob", str(corpus), "--tokenizer", tokenizer_path, "--out-dir",
                   str(tmp_path / "out"), "--env-file", os.devnull)
    assert proc.returncode == 0, proc.stderr
    assert read_stream(tmp_path / "out")[1] == expected_ids(tokenizer_path, [long_doc])
    assert summary_line(proc.stderr).endswith(
        " truncated_docs=0 truncated_code_points=0 bad_records=0")


def no_text_cases(tmp_path):
    """(name, inputs, data list) of runs that find no text record at all."""
    noise = tmp_path / "noise.jsonl"
    noise.write_bytes(bytes((i * 73 + 11) % 256 for i in range(4096)))
    only_other_field = tmp_path / "other.jsonl"
    only_other_field.write_bytes(jsonl([{"body": "text under another field"}]))
    itself = tmp_path / "itself.list"  # not .txt: that would be a plain text document
    itself.write_text(str(itself) + "\n")
    return [
        ("random bytes", [str(noise)], ""),
        ("no text field", [str(only_other_field)], ""),
        ("list naming itself", [], str(itself)),
    ]


def test_inputs_without_text_records_fail(tmp_path, tokenizer_path, capfd):
    for name, inputs, data_list in no_text_cases(tmp_path):
        out = tmp_path / ("out_" + name.replace(" ", "_"))
        capfd.readouterr()
        with pytest.raises(quillmere_cpp.QuillmereError) as info:
            quillmere_cpp.tokenize(make_args(tokenizer_path, out, data_list=data_list), inputs)
        assert str(info.value) == "no text records found from inputs", name
        assert not (out / "meta.json").exists(), name


@needs_cli
def test_inputs_without_text_records_exit_with_status_one(tmp_path, tokenizer_path):
    name, inputs, _ = no_text_cases(tmp_path)[0]
    proc = run_cli("--data-glob", inputs[0], "--tokenizer", tokenizer_path, "--out-dir",
                   str(tmp_path / "out"), "--env-file", os.devnull)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == "no text records found from inputs"


def test_all_documents_skipped_is_not_a_failure(tmp_path, tokenizer_path):
    corpus = tmp_path / "short.jsonl"
    corpus.write_bytes(jsonl([{"text": "ab"}]))
    quillmere_cpp.tokenize(make_args(tokenizer_path, tmp_path / "out", min_chars=5), [str(corpus)])
    meta, ids = read_stream(tmp_path / "out")
    assert (meta["num_docs"], meta["num_skipped"], ids) == (0, 1, [])


# --- the same bytes whatever the thread count -----------------------------------


def write_uneven_corpus(directory, sizes):
    """One .jsonl per size (documents per file), each document distinct."""
    directory.mkdir()
    paths = []
    for f, n in enumerate(sizes):
        path = directory / f"part{f:02d}.jsonl"
        path.write_bytes(jsonl([{"text": f"file {f} doc {i} " + "the quick fox " * (i % 7 + 1)}
                                for i in range(n)]))
        paths.append(str(path))
    return paths


def shard_bytes(out):
    meta = json.loads((Path(out) / "meta.json").read_text())
    return [(Path(out) / "shards" / s["file"]).read_bytes() for s in meta["shards"]]


@pytest.mark.parametrize("max_memory_mb", [0, 1])
def test_several_threads_give_the_bytes_of_one(tmp_path, tokenizer_path, max_memory_mb):
    # A large first file keeps the later ones waiting behind it; with a 1 MiB
    # cap the waiting ids do not all fit in memory and go through spill files.
    files = write_uneven_corpus(tmp_path / "corpus", [30000, 5, 0, 12000, 1, 9000, 3, 300])
    runs = {}
    for label, threads in [("one", 1), ("two", 2), ("two again", 2), ("three", 3)]:
        out = tmp_path / label.replace(" ", "_")
        quillmere_cpp.tokenize(make_args(tokenizer_path, out, threads=threads, max_tokens_per_shard=100000,
                                         max_memory_mb=max_memory_mb), files)
        runs[label] = shard_bytes(out)
        assert not list((out / "shards").glob("pending_*")), label
    assert runs["two"] == runs["one"]
    assert runs["two again"] == runs["one"]
    assert runs["three"] == runs["one"]
    texts = [json.loads(line)["text"] for f in files for line in Path(f).read_text().splitlines()]
    assert read_stream(tmp_path / "one")[1] == expected_ids(tokenizer_path, texts)


# --- resume -------------------------------------------------------------------


def completion_lines(out):
    return (Path(out) / "cache" / "completed.list").read_text(encoding="utf-8").splitlines()


def test_rerun_reuses_every_file_and_keeps_the_stream(tmp_path, tokenizer_path, capfd):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, threads=2, max_tokens_per_shard=40)
    quillmere_cpp.tokenize(args, files)
    _, first = read_stream(out)
    assert len(completion_lines(out)) == 2 + len(files)
    capfd.readouterr()
    quillmere_cpp.tokenize(args, files)
    err = capfd.readouterr().err
    meta, second = read_stream(out)
    assert second == first
    assert f"reused_files={len(files)}/{len(files)}" in err
    assert meta["num_reused_files"] == len(files)
    assert len(completion_lines(out)) == 2 + len(files)


def test_failed_file_is_retokenized_on_resume(tmp_path, tokenizer_path):
    files, texts = write_corpus(tmp_path / "corpus")
    good_b = Path(files[1]).read_bytes()
    Path(files[1]).write_bytes(good_b[: len(good_b) // 2])  # cut gzip member
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, threads=1)
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(args, files)
    assert not (out / "meta.json").exists()
    assert len(completion_lines(out)) == 3  # only a.jsonl is recorded
    Path(files[1]).write_bytes(good_b)
    quillmere_cpp.tokenize(args, files)
    meta, ids = read_stream(out)
    docs = [d for t in texts for d in kept_documents(t, 1, 20000)]
    assert sorted(split_documents(ids, quillmere_cpp.Tokenizer(tokenizer_path).token_to_id(EOS))) == \
        sorted(split_documents(expected_ids(tokenizer_path, docs), quillmere_cpp.Tokenizer(tokenizer_path).token_to_id(EOS)))
    assert meta["num_reused_files"] == 1


def output_snapshot(out):
    """Every file below the output root with its bytes and modification time."""
    return {str(p.relative_to(out)): (p.read_bytes(), p.stat().st_mtime_ns)
            for p in sorted(Path(out).rglob("*")) if p.is_file()}


def test_resume_refuses_shards_that_disagree_with_the_list(tmp_path, tokenizer_path, capfd):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, max_tokens_per_shard=1000)
    quillmere_cpp.tokenize(args, files)
    meta, ids = read_stream(out)
    last = out / "shards" / meta["shards"][-1]["file"]
    last.write_bytes(last.read_bytes()[:-2])  # one recorded id lost
    before = output_snapshot(out)
    capfd.readouterr()
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(args, files)
    assert str(info.value) == (
        f"resume state mismatch: completed.list tokens={len(ids)}, existing shards "
        f"tokens={len(ids) - 1}. Please run with --no-resume or clean output dir.")
    assert output_snapshot(out) == before


def test_ids_after_the_last_recorded_file_are_cut_off(tmp_path, tokenizer_path):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, max_tokens_per_shard=1000)
    quillmere_cpp.tokenize(args, files)
    meta, ids = read_stream(out)
    with open(out / "shards" / meta["shards"][-1]["file"], "ab") as f:
        f.write(b"\x01\x00\x02\x00")  # what a killed file would leave
    quillmere_cpp.tokenize(args, files)
    assert read_stream(out)[1] == ids


def old_style_list(out):
    """Rewrites the completion list as lists were written before they recorded
    stream ends: six fields per line."""
    lines = completion_lines(out)
    old = lines[:1] + ["# path size mtime docs skipped tokens"]
    old += ["\t".join(line.split("\t")[:6]) for line in lines[2:]]
    (out / "cache" / "completed.list").write_text("\n".join(old) + "\n", encoding="utf-8")


def test_lists_without_stream_ends_still_resume(tmp_path, tokenizer_path, capfd):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, threads=1, max_tokens_per_shard=30)
    quillmere_cpp.tokenize(args, files[:2])
    old_style_list(out)
    quillmere_cpp.tokenize(args, files)
    _, resumed = read_stream(out)
    quillmere_cpp.tokenize(make_args(tokenizer_path, tmp_path / "fresh", threads=1,
                                     max_tokens_per_shard=30), files)
    assert resumed == read_stream(tmp_path / "fresh")[1]
    # Without stream ends the list cannot tell where a killed file's ids sit,
    # so ids beyond it are refused rather than cut.
    old_style_list(out)
    meta, ids = read_stream(out)
    with open(out / "shards" / meta["shards"][-1]["file"], "ab") as f:
        f.write(b"\x01\x00")
    capfd.readouterr()
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(args, files)
    assert str(info.value).startswith(
        f"resume state mismatch: completed.list tokens={len(ids)}, existing shards tokens={len(ids) + 1}.")


def changed_input_cases(files):
    """(name, change to make, inputs of the resumed run, file the message names)."""
    def append_record():
        with open(files[0], "ab") as f:
            f.write(jsonl([{"text": "one more"}]))

    def touch():
        st = os.stat(files[1])
        os.utime(files[1], ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))

    return [
        ("appended record", append_record, files, f"completed input file changed since it was tokenized: {files[0]}"),
        ("new modification time", touch, files, f"completed input file changed since it was tokenized: {files[1]}"),
        ("input dropped", lambda: None, files[1:], f"completed input file is no longer among the inputs: {files[0]}"),
    ]


@pytest.mark.parametrize("case", range(3))
def test_a_changed_input_refuses_to_resume_and_keeps_the_output(tmp_path, tokenizer_path, capfd, case):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    args = make_args(tokenizer_path, out, threads=1)
    quillmere_cpp.tokenize(args, files)
    name, change, inputs, message = changed_input_cases(files)[case]
    change()
    before = output_snapshot(out)
    capfd.readouterr()
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(args, inputs)
    assert str(info.value) == \
        message + ". Rerun with --no-resume (or resume=False) to start over.", name
    assert output_snapshot(out) == before, name
    # Starting over works.
    quillmere_cpp.tokenize(make_args(tokenizer_path, out, threads=1, resume=False), inputs)
    assert read_stream(out)[0]["num_reused_files"] == 0


def test_changed_signature_clears_the_shards(tmp_path, tokenizer_path, capfd):
    files, texts = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    quillmere_cpp.tokenize(make_args(tokenizer_path, out, max_tokens_per_shard=10), files)
    (out / "shards" / "train_000999.bin").write_bytes(b"\0\0")
    (out / "shards" / "keep.txt").write_text("not a shard")
    capfd.readouterr()
    quillmere_cpp.tokenize(make_args(tokenizer_path, out, max_tokens_per_shard=10, min_chars=3), files)
    assert "reused_files=0/3" in capfd.readouterr().err
    assert not (out / "shards" / "train_000999.bin").exists()
    assert (out / "shards" / "keep.txt").exists()
    _, ids = read_stream(out)
    docs = [d for t in texts for d in kept_documents(t, 3, 20000)]
    eos_id = quillmere_cpp.Tokenizer(tokenizer_path).token_to_id(EOS)
    assert collections.Counter(split_documents(ids, eos_id)) == \
        collections.Counter(split_documents(expected_ids(tokenizer_path, docs), eos_id))
    assert completion_lines(out)[0].endswith(";min_chars=3;max_chars=0;bos_id=-1;eos_id=%d;dtype_bytes=2;encoding_rules=3" % eos_id)


def test_zero_shard_capacity_fails_before_creating_anything(tmp_path, tokenizer_path, capfd):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(make_args(tokenizer_path, out, max_tokens_per_shard=0), files)
    assert str(info.value) == "max_tokens_per_shard must be at least 1"
    assert not out.exists()


def test_missing_input_settings_fail(tmp_path, tokenizer_path, capfd):
    with pytest.raises(quillmere_cpp.InputError) as info:
        quillmere_cpp.tokenize(make_args(tokenizer_path, tmp_path / "out"))
    assert str(info.value) == \
        "DATA_PATH / DATA_LIST is missing. Set it in .env or pass --data-glob/--data-list."
    assert capfd.readouterr().err == ""  # nothing printed besides


def test_env_file_fills_the_data_list(tmp_path, tokenizer_path, capfd):
    files, _ = write_corpus(tmp_path / "corpus")
    listing = tmp_path / "inputs.txt"
    listing.write_text("\n".join(files) + "\n")
    env = tmp_path / "run.env"
    env.write_text(f"DATA_URL_LIST={listing}\n")
    args = make_args(tokenizer_path, tmp_path / "out", env_file=str(env), input_entries=["ignored"])
    quillmere_cpp.tokenize(args)
    err = capfd.readouterr().err
    assert "Input mode: list\n" in err
    meta, _ = read_stream(tmp_path / "out")
    assert meta["data_list"] == str(listing) and meta["input_files"] == files


# --- bad input ----------------------------------------------------------------


def bad_input_cases(tmp_path, tokenizer_path):
    """(name, inputs, extra fields, expected last stderr line)."""
    d = tmp_path / "bad"
    d.mkdir()
    good = d / "good.jsonl"
    good.write_bytes(jsonl([{"text": "fine"}]))
    gz = d / "corrupt.jsonl.gz"
    gz.write_bytes(b"\x1f\x8b\x08\x00" + b"garbage that is not deflate" * 4)
    xz = d / "cut.jsonl.xz"
    full = lzma.compress(jsonl([{"text": f"line {i}"} for i in range(2000)]))
    xz.write_bytes(full[: len(full) // 2])
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow
    parquet = d / "body.parquet"
    pq.write_table(pyarrow.table({"body": ["x", "y"]}), parquet)
    blocker = d / "blocker"
    blocker.write_text("a file")
    return [
        ("missing", [str(d / "missing.jsonl")], {}, f"input does not exist: {d / 'missing.jsonl'}"),
        ("corrupt gz", [str(good), str(gz)], {}, f"failed to read gz lines: {gz}"),
        ("truncated xz", [str(xz)], {}, f"failed to read xz lines: {xz}"),
        ("parquet field", [str(parquet)], {}, f"parquet text field not found: text in {parquet}"),
        ("eos", [str(good)], {"eos_token": "<nope>"}, "eos token not found in tokenizer: <nope> (set --eos-token / eos_token; the file has no special tokens)"),
        ("bos", [str(good)], {"bos_token": "<nope>"}, "bos token not found in tokenizer: <nope> (set --bos-token / bos_token; the file has no special tokens)"),
        ("out dir", [str(good)], {"out_dir": str(blocker / "out")},
         f"failed to create cache dir under: {blocker / 'out'}"),
        ("tokenizer", [str(good)], {"tokenizer_path": str(d / "none.json")},
         f"failed to read tokenizer file: {d / 'none.json'}"),
    ]


def test_bad_inputs_raise_from_python(tmp_path, tokenizer_path, capfd):
    for name, inputs, fields, message in bad_input_cases(tmp_path, tokenizer_path):
        out = fields.pop("out_dir", str(tmp_path / "out" / name.replace(" ", "_")))
        tok = fields.pop("tokenizer_path", tokenizer_path)
        args = make_args(tok, out, threads=1, **fields)
        capfd.readouterr()
        with pytest.raises(quillmere_cpp.QuillmereError) as info:
            quillmere_cpp.tokenize(args, inputs)
        assert str(info.value) == message, name


@needs_cli
def test_bad_inputs_exit_with_status_one(tmp_path, tokenizer_path):
    for name, inputs, fields, message in bad_input_cases(tmp_path, tokenizer_path):
        list_file = tmp_path / f"{name.replace(' ', '_')}.txt"
        list_file.write_text("\n".join(inputs) + "\n")
        argv = ["--data-list", str(list_file), "--tokenizer", fields.get("tokenizer_path", tokenizer_path),
                "--out-dir", fields.get("out_dir", str(tmp_path / "cli" / name.replace(" ", "_"))),
                "--env-file", os.devnull, "--threads", "1"]
        if "eos_token" in fields:
            argv += ["--eos-token", fields["eos_token"]]
        if "bos_token" in fields:
            argv += ["--bos-token", fields["bos_token"]]
        proc = run_cli(*argv)
        assert proc.returncode == 1, (name, proc.stderr)
        assert proc.stderr.splitlines()[-1] == message, name


@needs_cli
def test_command_line_status_codes(tmp_path):
    help_run = run_cli("--help")
    assert help_run.returncode == 0 and help_run.stderr.startswith("QuillmereTokenize: tokenize")
    assert help_run.stdout == ""
    bad = run_cli("--max-tokens-per-shard", "0")
    assert bad.returncode == 2 and bad.stderr == "Invalid --max-tokens-per-shard: 0\n"
    unknown = run_cli("stray")
    assert unknown.returncode == 2 and unknown.stderr.startswith("Unknown argument: stray\n")
    missing = run_cli("--env-file", os.devnull, cwd=tmp_path)
    assert missing.returncode == 1 and "DATA_PATH / DATA_LIST is missing" in missing.stderr


@needs_cli
def test_no_resume_starts_over(tmp_path, tokenizer_path):
    files, _ = write_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    base = ["--data-glob", str(tmp_path / "corpus" / "*"), "--tokenizer", tokenizer_path,
            "--out-dir", str(out), "--env-file", os.devnull,
            "--max-tokens-per-shard", "16", "--threads", "1"]
    first = run_cli(*base)
    assert first.returncode == 0, first.stderr
    _, ids = read_stream(out)
    again = run_cli(*base)
    assert "reused_files=3/3" in again.stderr
    fresh = run_cli(*base, "--no-resume")
    assert fresh.returncode == 0 and "reused_files=0/3" in fresh.stderr
    assert "Resume completed files: 3" in fresh.stderr or "Resume completed files: 0" in fresh.stderr
    assert read_stream(out)[1] == ids
    assert len(completion_lines(out)) == 5


# --- interrupted by SIGKILL -----------------------------------------------------


def write_big_corpus(directory, files=24, docs=1500):
    directory.mkdir()
    words = ["the", "quick", "fox", "jumps", "over", "lazy", "dogs", "émigré", "naïve", "ing"]
    paths = []
    for f in range(files):
        records = []
        for i in range(docs):
            n = 20 + (i * 7 + f) % 80
            records.append({"text": " ".join(words[(i * 3 + j * j + f) % len(words)] + str(j % 13)
                                             for j in range(n))})
        path = directory / f"part{f:03d}.jsonl"
        path.write_bytes(jsonl(records))
        paths.append(str(path))
    return paths


def shard_total_bytes(out):
    shards = Path(out) / "shards"
    return sum(p.stat().st_size for p in shards.glob("train_*.bin")) if shards.is_dir() else 0


def recorded_stream_ends(out):
    """Stream ends of the complete lines of the completion list."""
    path = Path(out) / "cache" / "completed.list"
    if not path.exists():
        return []
    text = path.read_bytes().decode("utf-8", "replace")
    return [int(line.split("\t")[6]) for line in text.split("\n")[2:-1] if line]


@needs_cli
@pytest.mark.parametrize("threads", ["1", "2"])
def test_a_kill_in_the_middle_of_a_file_resumes_to_the_uninterrupted_bytes(tmp_path, tokenizer_path, threads):
    # A small file, then one large enough to be caught half written (no piece
    # cache makes it slow), then another small one.
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    words = ["the", "quick", "fox", "émigré", "naïve", "jumps", "ing", "lazy"]
    lines = [jsonl([{"text": " ".join(f"{words[(i + j) % 8]}{i % 97}" for j in range(20))}])
             for i in range(4000)]
    (corpus / "a.jsonl").write_bytes(b"".join(lines[:50]))
    (corpus / "b.jsonl").write_bytes(b"".join(lines) * 60)
    (corpus / "c.jsonl").write_bytes(b"".join(lines[50:90]))
    common = ["--data-glob", str(corpus / "*.jsonl"), "--tokenizer", tokenizer_path,
              "--env-file", os.devnull, "--threads", threads,
              "--max-tokens-per-shard", "300000", "--cache-max-entries", "0"]
    fresh = run_cli(*common, "--out-dir", str(tmp_path / "fresh"))
    assert fresh.returncode == 0, fresh.stderr
    fresh_meta, fresh_ids = read_stream(tmp_path / "fresh")

    out = tmp_path / "killed"
    proc = subprocess.Popen([CLI, *common, "--out-dir", str(out)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    first_end = None
    while proc.poll() is None and time.monotonic() < deadline:
        ends = recorded_stream_ends(out)
        if len(ends) == 1 and shard_total_bytes(out) > 2 * ends[0]:
            first_end = ends[0]  # a.jsonl is recorded and b.jsonl is being written
            break
        time.sleep(0.001)
    proc.send_signal(signal.SIGKILL)
    assert proc.wait() == -signal.SIGKILL, "the run ended before the kill"
    assert first_end is not None
    assert len(recorded_stream_ends(out)) == 1 and shard_total_bytes(out) > 2 * first_end

    resumed = run_cli(*common, "--out-dir", str(out))
    assert resumed.returncode == 0, resumed.stderr
    assert "reused_files=1/3" in resumed.stderr
    meta, ids = read_stream(out)
    assert ids == fresh_ids
    assert shard_bytes(out) == shard_bytes(tmp_path / "fresh")
    for key in ("num_docs", "num_skipped", "total_tokens", "shards", "num_truncated_docs"):
        assert meta[key] == fresh_meta[key], key


@needs_cli
@pytest.mark.parametrize("threads", ["1", "2"])
def test_resume_after_sigkill_gives_the_uninterrupted_stream(tmp_path, tokenizer_path, threads):
    corpus = tmp_path / "big"
    write_big_corpus(corpus)
    fresh_out = tmp_path / "fresh"
    common = ["--data-glob", str(corpus / "*.jsonl"), "--tokenizer", tokenizer_path,
              "--env-file", os.devnull, "--threads", threads,
              "--max-tokens-per-shard", "100000"]
    fresh = run_cli(*common, "--out-dir", str(fresh_out))
    assert fresh.returncode == 0, fresh.stderr
    _, fresh_ids = read_stream(fresh_out)

    killed_mid_run = []
    for attempt, wait_lines in enumerate([3, 6, 9]):
        out = tmp_path / f"killed{attempt}"
        proc = subprocess.Popen([CLI, *common, "--out-dir", str(out)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listing = out / "cache" / "completed.list"
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            if listing.exists() and len(listing.read_bytes().splitlines()) >= 2 + wait_lines:
                break
            time.sleep(0.002)
        killed_mid_run.append(proc.poll() is None)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        resumed = run_cli(*common, "--out-dir", str(out))
        assert resumed.returncode == 0, resumed.stderr
        assert read_stream(out)[1] == fresh_ids
    # At least one kill must have landed while the run was still going.
    assert any(killed_mid_run)


@pytest.mark.parametrize("nfiles", [1, 3])
def test_absurd_thread_count_fails_cleanly(tmp_path, tokenizer_path, capfd, nfiles):
    files, _ = write_corpus(tmp_path / "corpus")
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(make_args(tokenizer_path, tmp_path / "out", threads=2**40), files[:nfiles])
    last = str(info.value)
    assert re.fullmatch(r"too many threads: 1099511627776 \(at most \d+: 4 per hardware thread, "
                        r"at most 1024\)", last), last
