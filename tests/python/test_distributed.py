"""quillmere_cpp.distributed on a real local Ray runtime (two CPUs, usage
statistics off, no dashboard), shared by the tests of this module."""

import collections
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json
from quillmere_cpp import distributed
from quillmere_cpp.data import TokenShards

EOS = "<|endoftext|>"
HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def ray_runtime():
    ray = pytest.importorskip("ray")
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.fixture
def tokenizer_path(tmp_path):
    doc = byte_level_bpe_json(["the", " the", " quick", "ing", " fox"], extra_tokens=[EOS])
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return str(path)


def write_corpus(directory, sizes=(30, 200, 15, 90, 60)):
    """Files of uneven sizes whose documents all differ."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for f, docs in enumerate(sizes):
        path = directory / f"f{f}.jsonl"
        path.write_text("".join(
            json.dumps({"text": f"the quick fox {f} ing {d} " * (1 + d % 5)}) + "\n"
            for d in range(docs)), encoding="utf-8")
        paths.append(str(path))
    return paths


def tokenize_args(tokenizer_path, out):
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(out)
    args.env_file = str(Path(out).parent / "no.env")
    args.max_tokens_per_shard = 5000
    args.threads = 1
    return args


@pytest.mark.parametrize("sizes, parts, expected", [
    ([10, 10, 10], 3, [(0, 1), (1, 2), (2, 3)]),
    ([10, 10, 10], 5, [(0, 1), (1, 2), (2, 3)]),   # never more parts than files
    ([100, 1, 1, 1, 101], 2, [(0, 3), (3, 5)]),
    ([1, 1, 1, 1, 100], 2, [(0, 4), (4, 5)]),
    ([100, 1, 1, 1, 1], 3, [(0, 1), (1, 2), (2, 5)]),  # every part keeps a file
    ([5], 1, [(0, 1)]),
    ([], 3, []),
])
def test_partitions_are_consecutive_and_balanced_by_bytes(sizes, parts, expected):
    assert distributed.plan_partitions(sizes, parts) == expected


def test_without_ray_the_functions_name_the_extra(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "ray", None)  # import ray now fails
    for call in (lambda: distributed.tokenize(quillmere_cpp.TokenizeArgs(), ["x"]),
                 lambda: distributed.train(quillmere_cpp.TrainConfig(), ["x"])):
        with pytest.raises(ImportError) as info:
            call()
        assert str(info.value) == ("quillmere_cpp.distributed needs Ray: install it with "
                                   "pip install 'quillmere_cpp[ray]'")


def test_tokenize_reads_back_as_the_single_machine_documents(ray_runtime, tmp_path,
                                                             tokenizer_path):
    files = write_corpus(tmp_path / "corpus")
    single = tmp_path / "single"
    quillmere_cpp.tokenize(tokenize_args(tokenizer_path, single), files)
    meta = distributed.tokenize(tokenize_args(tokenizer_path, tmp_path / "dist"), files,
                                num_partitions=3)
    assert meta["num_partitions"] == 3 and meta["input_files"] == files
    one, many = TokenShards(single), TokenShards(tmp_path / "dist")
    assert len(many) == len(one) == meta["total_tokens"]
    docs = [tuple(d.tolist()) for d in many.documents()]
    assert collections.Counter(docs) == collections.Counter(tuple(d.tolist()) for d in one.documents())
    # Within each partition, the documents of its files in input order.
    tok = quillmere_cpp.Tokenizer(tokenizer_path)
    start = 0
    plan = json.loads((tmp_path / "dist" / "partitions" / "plan.json").read_text())
    for part, summary in zip(plan["partitions"], meta["partitions"]):
        texts = [json.loads(line)["text"] for path in part["inputs"]
                 for line in Path(path).read_text().splitlines()]
        expected = [tuple(tok.encode(t, eos_token=EOS)) for t in texts]
        assert docs[start:start + len(expected)] == expected
        assert summary["num_docs"] == len(expected)
        start += len(expected)
    assert start == len(docs)


DRIVER = """
import os, signal, sys
sys.path.insert(0, {tests!r})
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
import ray
import quillmere_cpp
from quillmere_cpp import distributed
from test_distributed import tokenize_args
ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False)
# The driver dies as soon as the first partition has finished.
distributed.tokenize(tokenize_args({tok!r}, {out!r}), {files!r}, num_partitions=3,
                     on_partition=lambda i, meta: os.kill(os.getpid(), signal.SIGKILL))
"""


def test_killed_driver_resumes_without_redoing_finished_partitions(ray_runtime, tmp_path,
                                                                   tokenizer_path):
    files = write_corpus(tmp_path / "corpus", sizes=(300, 300, 300))
    out = tmp_path / "dist"
    script = DRIVER.format(tests=str(HERE), tok=tokenizer_path, out=str(out), files=files)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == -signal.SIGKILL, run.stderr[-2000:]
    assert not (out / "meta.json").exists()
    # One CPU: partition 0 had finished, 1 was running (Ray may let it finish
    # while the next call starts; the partition's lock keeps them apart).
    first = out / "partitions" / "00000" / "meta.json"
    assert first.exists()
    before = first.stat().st_mtime_ns

    done = []
    distributed.tokenize(tokenize_args(tokenizer_path, out), files, num_partitions=3,
                         on_partition=lambda i, meta: done.append(i))
    assert first.stat().st_mtime_ns == before
    assert done and 0 not in done
    single = tmp_path / "single"
    quillmere_cpp.tokenize(tokenize_args(tokenizer_path, single), files)
    np.testing.assert_array_equal(TokenShards(out)[:], TokenShards(single)[:])


def test_changed_inputs_need_a_fresh_start(ray_runtime, tmp_path, tokenizer_path):
    files = write_corpus(tmp_path / "corpus", sizes=(5, 5))
    out = tmp_path / "dist"
    distributed.tokenize(tokenize_args(tokenizer_path, out), files, num_partitions=2)
    with pytest.raises(ValueError, match="partition plan .* other inputs"):
        distributed.tokenize(tokenize_args(tokenizer_path, out), files[:1], num_partitions=2)
    args = tokenize_args(tokenizer_path, out)
    args.resume = False
    meta = distributed.tokenize(args, files[:1], num_partitions=2)
    assert meta["num_partitions"] == 1 and not (out / "partitions" / "00001").exists()


@pytest.mark.parametrize("change", ["replaced tokenizer", "add_special_tokens", "min_chars"])
def test_partitions_of_another_run_signature_are_done_again(ray_runtime, tmp_path,
                                                           tokenizer_path, change):
    files = write_corpus(tmp_path / "corpus", sizes=(40, 40))
    out = tmp_path / "dist"
    first = distributed.tokenize(tokenize_args(tokenizer_path, out), files, num_partitions=2)
    args = tokenize_args(tokenizer_path, out)
    if change == "replaced tokenizer":
        # The same path, another vocabulary: without " fox" the ids change.
        doc = byte_level_bpe_json(["the", " the", " quick", "ing"], extra_tokens=[EOS])
        Path(tokenizer_path).write_text(json.dumps(doc), encoding="utf-8")
    elif change == "add_special_tokens":
        with open(tokenizer_path, encoding="utf-8") as f:
            doc = json.load(f)
        eos_id = doc["model"]["vocab"][EOS]
        doc["post_processor"] = {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": EOS, "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}],
            "special_tokens": {EOS: {"id": EOS, "ids": [eos_id], "tokens": [EOS]}}}
        Path(tokenizer_path).write_text(json.dumps(doc), encoding="utf-8")
        # The file changed too; so that only the setting tells the runs apart,
        # the first run is redone with this file before the setting changes.
        first = distributed.tokenize(tokenize_args(tokenizer_path, out), files, num_partitions=2)
        args.add_special_tokens = True
    else:
        args.min_chars = 40
    done = []
    again = distributed.tokenize(args, files, num_partitions=2,
                                 on_partition=lambda i, meta: done.append(i))
    assert sorted(done) == [0, 1]  # nothing reused
    single = tmp_path / "single"
    args.out_dir = str(single)
    quillmere_cpp.tokenize(args, files)
    np.testing.assert_array_equal(TokenShards(out)[:], TokenShards(single)[:])
    assert again["total_tokens"] != first["total_tokens"]
    assert again["tokenizer_fingerprint"] == quillmere_cpp.tokenize_run_signature(args)[
        "tokenizer_fingerprint"]


def test_train_equals_single_machine_train(ray_runtime, tmp_path):
    files = write_corpus(tmp_path / "corpus")

    def config(out):
        cfg = quillmere_cpp.TrainConfig()
        cfg.trainer = quillmere_cpp.TrainerKind.byte_bpe
        cfg.vocab_size = 300
        cfg.min_freq = 1
        cfg.threads = 2
        cfg.records_per_chunk = 20
        cfg.top_k = 50  # chunks are trimmed: the cutting of tasks matters
        cfg.progress_interval_ms = 100000
        cfg.chunk_dir = str(out / "chunks")
        cfg.output_json = str(out / "tokenizer.json")
        cfg.output_vocab = str(out / "vocab.json")
        cfg.output_merges = str(out / "merges.txt")
        out.mkdir()
        return cfg

    quillmere_cpp.train(config(tmp_path / "single"), files)
    summary = distributed.train(config(tmp_path / "dist"), files, num_partitions=3)
    assert len(summary["partitions"]) == 3
    for name in ("tokenizer.json", "vocab.json", "merges.txt"):
        assert (tmp_path / "dist" / name).read_bytes() == (tmp_path / "single" / name).read_bytes()


def test_megatron_partitions_read_as_the_single_machine_stream(ray_runtime, tmp_path,
                                                              tokenizer_path):
    files = write_corpus(tmp_path / "corpus", sizes=(30, 20, 25))
    args = tokenize_args(tokenizer_path, tmp_path / "dist")
    args.output_format = "megatron"
    meta = distributed.tokenize(args, files, num_partitions=2)
    assert meta["output_format"] == "megatron"
    args.out_dir = str(tmp_path / "single")
    quillmere_cpp.tokenize(args, files)
    dist, single = TokenShards(tmp_path / "dist"), TokenShards(tmp_path / "single")
    np.testing.assert_array_equal(dist[:], single[:])
    assert [d.tolist() for d in dist.documents()] == [d.tolist() for d in single.documents()]
