"""output_format="megatron": each shard a Megatron-LM indexed dataset (.bin +
.idx), read back by megatron-core's IndexedDataset and by TokenShards, cut at
document ends, resumed like flat shards and never resumed across formats."""

import json
import os
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json, find_tokenize_program
from quillmere_cpp.data import TokenShards

EOS = "<|endoftext|>"
BOS = "<s>"
WORDS = ["the", "quick", "fox", "émigré", "naïve", "jumps", "ing", "lazy"]


def indexed_dataset_class():
    """megatron-core's reader; its import warns about optional packages."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        module = pytest.importorskip("megatron.core.datasets.indexed_dataset")
    return module.IndexedDataset


CLI = find_tokenize_program()
needs_cli = pytest.mark.skipif(CLI is None, reason="QuillmereTokenize program not found")


def write_tokenizer(path, extra_vocab=0):
    """A byte-level BPE with begin and end tokens; `extra_vocab` more
    entries push it past 65,535 (4-byte ids)."""
    extra = [BOS, EOS] + [f"<pad{i}>" for i in range(extra_vocab)]
    path.write_text(json.dumps(byte_level_bpe_json(["the", " the", " quick", " fox", "ing"],
                                                   extra_tokens=extra)), encoding="utf-8")
    return str(path)


def write_corpus(directory, files=3, docs=40):
    """`files` JSON-lines files of documents of uneven length (a few empty,
    which are skipped)."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for f in range(files):
        lines = []
        for i in range(docs):
            n = (i * 7 + f * 3) % 23
            text = " ".join(f"{WORDS[(i + j + f) % len(WORDS)]}{j % 5}" for j in range(n))
            lines.append(json.dumps({"text": text}, ensure_ascii=False) + "\n")
        path = directory / f"part{f}.jsonl"
        path.write_text("".join(lines), encoding="utf-8")
        paths.append(str(path))
    return paths


def make_args(tokenizer, out_dir, **fields):
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer
    args.out_dir = str(out_dir)
    args.env_file = os.devnull
    args.threads = 1
    for key, value in fields.items():
        setattr(args, key, value)
    return args


def run(tokenizer, out_dir, files, **fields):
    return quillmere_cpp.tokenize(make_args(tokenizer, out_dir, **fields), files, verbose=False)


def output_files(out_dir):
    """Every file under shards/, by name, with its bytes."""
    shards = Path(out_dir) / "shards"
    return {p.name: p.read_bytes() for p in sorted(shards.iterdir()) if p.is_file()}


def megatron_documents(out_dir):
    """Each shard opened by megatron-core: (sequences, document indices, dtype)."""
    IndexedDataset = indexed_dataset_class()
    meta = json.loads((Path(out_dir) / "meta.json").read_text(encoding="utf-8"))
    shards = []
    for shard in meta["shards"]:
        prefix = str(Path(out_dir) / "shards" / shard["file"][: -len(".bin")])
        dataset = IndexedDataset(prefix)
        # Copies: the arrays are views of a map the dataset closes when it goes.
        sequences = [np.array(dataset[i]) for i in range(len(dataset))]
        shards.append((sequences, np.array(dataset.document_indices), sequences[0].dtype))
        del dataset
    return shards


# The framing, the shard capacity and the id width vary; every case has
# document boundaries.
CASES = [
    pytest.param(dict(add_eos=True), 60, 0, id="end ids, many shards"),
    pytest.param(dict(add_eos=True, bos_token=BOS), 1, 0, id="begin and end ids, a shard per doc"),
    pytest.param(dict(add_eos=False, bos_token=BOS), 45, 0, id="begin ids only"),
    pytest.param(dict(add_eos=True), 10**9, 0, id="one shard"),
    pytest.param(dict(add_eos=True), 80, 70000, id="4-byte ids as int32"),
]


@pytest.fixture
def corpus(tmp_path):
    return write_corpus(tmp_path / "corpus")


@pytest.mark.parametrize("framing, max_tokens, extra_vocab", CASES)
def test_megatron_output_holds_the_documents_of_the_flat_shards(tmp_path, corpus, framing,
                                                                max_tokens, extra_vocab):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json", extra_vocab)
    flat_report = run(tokenizer, tmp_path / "flat", corpus, max_tokens_per_shard=max_tokens,
                      **framing)
    report = run(tokenizer, tmp_path / "megatron", corpus, max_tokens_per_shard=max_tokens,
                 output_format="megatron", **framing)
    flat = TokenShards(tmp_path / "flat")
    ours = TokenShards(tmp_path / "megatron")
    expected_docs = list(flat.documents())
    assert report["num_docs"] == flat_report["num_docs"] == len(expected_docs) > 0
    assert report["total_tokens"] == flat_report["total_tokens"]
    assert report["dtype"] == ("int32" if extra_vocab else "uint16")

    # TokenShards reads the same stream and documents from either format.
    assert len(ours) == len(flat)
    assert np.array_equal(ours[:], flat[:])
    assert ours.num_docs == flat.num_docs
    assert np.array_equal(ours.doc_starts, flat.doc_starts)
    assert all(np.array_equal(a, b) for a, b in zip(ours.documents(), expected_docs))

    # megatron-core finds one sequence per document, in the shard's dtype.
    shards = megatron_documents(tmp_path / "megatron")
    assert len(shards) == report["num_shards"]
    sequences = [s for shard in shards for s in shard[0]]
    assert len(sequences) == len(expected_docs)
    assert all(np.array_equal(a, b) for a, b in zip(sequences, expected_docs))
    for seqs, document_indices, dtype in shards:
        assert np.array_equal(document_indices, np.arange(len(seqs) + 1))
        assert dtype == (np.int32 if extra_vocab else np.uint16)

    # A shard closes at the first document end at or after the limit: all
    # but the last reach it, and none reaches it before its last document.
    meta = json.loads((tmp_path / "megatron" / "meta.json").read_text(encoding="utf-8"))
    sizes = [s["num_tokens"] for s in meta["shards"]]
    for (seqs, _, _), size in zip(shards, sizes):
        assert sum(len(s) for s in seqs) == size
        assert size - len(seqs[-1]) < max_tokens
    assert all(size >= max_tokens for size in sizes[:-1])
    assert meta["output_format"] == "megatron"
    assert meta["layout"]["output_format"] == "megatron"
    assert meta["layout"]["megatron_index"] == "shards/train_NNNNNN.idx"
    assert meta["layout"]["doc_index"] is None


def test_flat_shards_are_unchanged_by_the_option(tmp_path, corpus):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    run(tokenizer, tmp_path / "default", corpus, max_tokens_per_shard=70)
    run(tokenizer, tmp_path / "named", corpus, max_tokens_per_shard=70, output_format="shards")
    assert output_files(tmp_path / "default") == output_files(tmp_path / "named")
    meta = json.loads((tmp_path / "named" / "meta.json").read_text(encoding="utf-8"))
    assert "output_format" not in meta and "output_format" not in meta["layout"]
    assert meta["layout"]["doc_index"] == "shards/train_NNNNNN.idx"


def drop_list_lines(out_dir, keep_files):
    """Keeps the completion list's signature lines and its first `keep_files`
    file lines, as a run killed before the later files were recorded."""
    path = Path(out_dir) / "cache" / "completed.list"
    lines = path.read_bytes().split(b"\n")
    path.write_bytes(b"\n".join(lines[: 2 + keep_files]) + b"\n")


def last_shard(out_dir):
    return sorted((Path(out_dir) / "shards").glob("train_*.bin"))[-1]


def kill_after_first_file(out):
    drop_list_lines(out, 1)


def kill_after_first_file_with_a_half_written_one(out):
    drop_list_lines(out, 1)
    with open(last_shard(out), "ab") as f:
        f.write(b"\x05\x00\x06\x00\x07\x00")  # ids of a file that was never recorded
    last_shard(out).with_suffix(".idx").unlink()  # its shard was still open


def kill_before_the_last_shard_was_finished(out):
    drop_list_lines(out, 2)
    last_shard(out).with_suffix(".idx").unlink()


def lose_a_finished_index(out):
    (Path(out) / "shards" / "train_000000.idx").unlink()
    drop_list_lines(out, 2)


def kill_before_anything_was_recorded(out):
    drop_list_lines(out, 0)


@pytest.mark.parametrize("damage, reused", [
    (kill_after_first_file, 1),
    (kill_after_first_file_with_a_half_written_one, 1),
    (kill_before_the_last_shard_was_finished, 2),
    (lose_a_finished_index, 2),
    (kill_before_anything_was_recorded, 0),
])
def test_an_interrupted_run_resumes_to_the_uninterrupted_files(tmp_path, corpus, damage, reused):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    fields = dict(max_tokens_per_shard=90, output_format="megatron")
    fresh = run(tokenizer, tmp_path / "fresh", corpus, **fields)
    out = tmp_path / "resumed"
    run(tokenizer, out, corpus, **fields)
    damage(out)
    resumed = run(tokenizer, out, corpus, **fields)
    assert resumed["reused_files"] == reused
    assert output_files(out) == output_files(tmp_path / "fresh")
    for key in ("num_docs", "total_tokens", "num_shards"):
        assert resumed[key] == fresh[key], key
    assert len(megatron_documents(out)) == fresh["num_shards"]


@pytest.mark.parametrize("first, second", [("shards", "megatron"), ("megatron", "shards")])
def test_a_changed_output_format_is_not_resumed(tmp_path, corpus, first, second):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    out = tmp_path / "out"
    run(tokenizer, out, corpus, max_tokens_per_shard=50, output_format=first)
    report = run(tokenizer, out, corpus, max_tokens_per_shard=50, output_format=second)
    assert report["reused_files"] == 0
    run(tokenizer, tmp_path / "fresh", corpus, max_tokens_per_shard=50, output_format=second)
    assert output_files(out) == output_files(tmp_path / "fresh")


def test_the_same_format_is_resumed(tmp_path, corpus):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    out = tmp_path / "out"
    run(tokenizer, out, corpus, output_format="megatron")
    assert run(tokenizer, out, corpus, output_format="megatron")["reused_files"] == len(corpus)


@pytest.mark.parametrize("fields, message", [
    (dict(output_format="megatron", add_eos=False),
     'output_format "megatron" needs document boundaries: turn add_eos on or set a bos_token'),
    (dict(output_format="npy"), 'output_format must be "shards" or "megatron", not "npy"'),
    (dict(output_format="Megatron"), 'output_format must be "shards" or "megatron", not "Megatron"'),
])
def test_unusable_settings_are_refused_before_anything_is_written(tmp_path, corpus, fields,
                                                                  message):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        run(tokenizer, tmp_path / "out", corpus, **fields)
    assert str(info.value) == message
    assert not (tmp_path / "out" / "meta.json").exists()
    assert not list((tmp_path / "out").glob("shards/train_*"))


def test_the_env_file_names_the_format_when_the_field_does_not(tmp_path, corpus):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    env = tmp_path / "run.env"
    env.write_text("OUTPUT_FORMAT=megatron\n", encoding="utf-8")
    run(tokenizer, tmp_path / "from_env", corpus, env_file=str(env))
    run(tokenizer, tmp_path / "field_wins", corpus, env_file=str(env), output_format="shards")
    assert json.loads((tmp_path / "from_env" / "meta.json").read_text())["output_format"] == "megatron"
    assert "output_format" not in json.loads((tmp_path / "field_wins" / "meta.json").read_text())


@needs_cli
def test_the_program_writes_what_python_writes(tmp_path, corpus):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    run(tokenizer, tmp_path / "python", corpus, max_tokens_per_shard=70, output_format="megatron")
    common = ["--tokenizer", tokenizer, "--env-file", os.devnull, "--threads", "1",
              "--max-tokens-per-shard", "70", "--data-glob", str(Path(corpus[0]).parent / "*.jsonl")]
    done = subprocess.run([CLI, *common, "--output-format", "megatron", "--out-dir",
                           str(tmp_path / "cli")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert output_files(tmp_path / "cli") == output_files(tmp_path / "python")
    refused = subprocess.run([CLI, *common, "--output-format", "arrow", "--out-dir",
                              str(tmp_path / "bad")], capture_output=True, text=True)
    assert refused.returncode != 0
    assert refused.stderr == "Invalid --output-format: arrow\n"


def overwrite(path, at, data):
    raw = bytearray(path.read_bytes())
    raw[at : at + len(data)] = data
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("damage, reason", [
    (lambda p: overwrite(p, 0, b"XX"), "not a version 1 index"),
    (lambda p: overwrite(p, 17, b"\x04"), "dtype code 4"),
    (lambda p: p.write_bytes(p.read_bytes()[:-8]), "counts do not match"),
    (lambda p: p.write_bytes(p.read_bytes()[:20]), "shorter than its header"),
    (lambda p: overwrite(p, 34, b"\x01\x00\x00\x00"), "sequences do not cover"),
])
def test_token_shards_refuses_a_damaged_megatron_index(tmp_path, corpus, damage, reason):
    tokenizer = write_tokenizer(tmp_path / "tokenizer.json")
    run(tokenizer, tmp_path / "out", corpus, output_format="megatron")
    damage(tmp_path / "out" / "shards" / "train_000000.idx")
    shards = TokenShards(tmp_path / "out")
    assert len(shards) > 0  # the ids themselves still read
    with pytest.raises(ValueError, match=reason):
        shards.doc_starts
