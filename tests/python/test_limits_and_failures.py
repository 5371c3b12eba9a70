"""Hostile sizes and failing writes: bounded records and downloads, refused
counts, outputs that survive a full disk, errors reported instead of aborts,
and the training summary of documents cut by max_chars_per_doc."""
import gzip
import http.server
import json
import lzma
import os
import random
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json

MiB = 1 << 20


def find_program(name):
    found = shutil.which(name)
    if found:
        return found
    pytest.skip(f"{name} not installed")


# Runs argv[3:] in a child forked from a fresh interpreter, under the limits
# argv[1:3] (bytes, 0 = none), and prints the child's peak resident KiB. A
# child forked from the test process itself would count this interpreter's
# pages (torch and all) in its peak until exec.
MEASURE = """
import os, resource, signal, sys
file_bytes, address_bytes = int(sys.argv[1]), int(sys.argv[2])
if file_bytes:
    # Writes past the limit then fail with EFBIG, as on a full disk, instead
    # of raising SIGXFSZ (an ignored signal stays ignored across exec).
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes, file_bytes))
pid = os.fork()
if pid == 0:
    if address_bytes:
        resource.setrlimit(resource.RLIMIT_AS, (address_bytes, address_bytes))
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.execv(sys.argv[3], sys.argv[3:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run_measured(argv, cwd, limit_file_bytes=None, limit_address_bytes=None):
    """Runs a program; returns (exit status, stderr, peak resident KiB)."""
    proc = subprocess.run([sys.executable, "-c", MEASURE, str(limit_file_bytes or 0),
                           str(limit_address_bytes or 0), *argv],
                          cwd=cwd, capture_output=True, text=True, errors="replace")
    status, peak_kib = (int(v) for v in proc.stdout.split())
    return status, proc.stderr, peak_kib


@pytest.fixture
def tokenizer_path(tmp_path):
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(byte_level_bpe_json(["the", " fox"], extra_tokens=["<|endoftext|>"])))
    return str(path)


def one_huge_line(total_mb, compress):
    """A JSON Lines file whose first record never ends within total_mb MiB:
    concatenated streams of one compressed block, so it is built quickly."""
    block = b"a" * (16 * MiB)
    head = compress(b'{"text": "' + block[10:])
    tail = compress(block)
    return head + tail * (total_mb // 16 - 1)


HUGE = [
    ("xz", "huge.jsonl.xz", lambda b: lzma.compress(b, preset=1)),
    ("gzip", "huge.jsonl.gz", lambda b: gzip.compress(b, compresslevel=1)),
]


# Today such a file inflates to one line held whole in memory; with the limit
# the reader stops inside the line.
@pytest.mark.parametrize("name, file_name, compress", HUGE, ids=[h[0] for h in HUGE])
@pytest.mark.parametrize("program", ["QuillmereTokenize", "QuillmereTrain"])
def test_huge_compressed_line_fails_with_bounded_memory(tmp_path, tokenizer_path, name, file_name,
                                                        compress, program):
    corpus = tmp_path / file_name
    corpus.write_bytes(compress(b'{"text": "fine"}\n') + one_huge_line(512, compress))
    if program == "QuillmereTokenize":
        argv = [find_program(program), "--tokenizer", tokenizer_path, "--data-glob", str(corpus),
                "--out-dir", str(tmp_path / "out"), "--env-file", os.devnull,
                "--max-record-mb", "1"]
    else:
        argv = [find_program(program), "--data", str(corpus), "--chunk-dir", str(tmp_path / "chunks"),
                "--output", str(tmp_path / "t.json"), "--env", os.devnull,
                "--max-record-mb", "1"]
    status, err, peak_kib = run_measured(argv, tmp_path)
    assert status == 1, err
    assert err.splitlines()[-1] == (
        f"record at line 2 exceeds the record limit of 1 MiB (max_record_mb): {corpus}")
    assert peak_kib < 128 * 1024, f"peak {peak_kib} KiB for a 512 MiB line"


def test_default_record_limit_applies_from_python(tmp_path, tokenizer_path, capfd):
    corpus = tmp_path / "huge.jsonl.xz"
    corpus.write_bytes(one_huge_line(128, lambda b: lzma.compress(b, preset=1)))
    args = quillmere_cpp.TokenizeArgs()
    assert args.max_record_mb == 64 and args.max_download_gb == 64
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(tmp_path / "out")
    args.env_file = str(tmp_path / "no.env")
    with pytest.raises(quillmere_cpp.LimitError) as info:
        quillmere_cpp.tokenize(args, [str(corpus)])
    assert str(info.value) == (
        f"record at line 1 exceeds the record limit of 64 MiB (max_record_mb): {corpus}")


def test_parquet_value_above_the_limit_names_the_record(tmp_path, capfd):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow
    path = tmp_path / "c.parquet"
    pq.write_table(pyarrow.table({"text": ["a", None, "b" * (2 * MiB), "c"]}), str(path))
    cfg = quillmere_cpp.TrainConfig()
    assert cfg.max_record_mb == 64 and cfg.max_download_gb == 64
    cfg.max_record_mb = 1
    cfg.chunk_dir = str(tmp_path / "chunks")
    cfg.output_json = str(tmp_path / "t.json")
    with pytest.raises(quillmere_cpp.LimitError) as info:
        quillmere_cpp.train(cfg, [str(path)])
    assert str(info.value) == f"record 2 exceeds the record limit of 1 MiB (max_record_mb): {path}"


class BodyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        body = b'{"text": "the fox"}\n'
        self.send_response(200)
        if self.path.startswith("/sized"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if self.path.startswith("/endless"):
                # No length: the body only ends when the client goes away.
                for _ in range(100000):
                    self.wfile.write(body * 4096)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


@pytest.fixture
def http_base():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BodyHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.parametrize("path", ["/endless.jsonl", "/unsized.jsonl"])
def test_download_without_content_length_is_refused(tmp_path, tokenizer_path, http_base, capfd, path):
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer_path
    args.out_dir = str(tmp_path / "out")
    args.env_file = str(tmp_path / "no.env")
    url = http_base + path
    with pytest.raises(quillmere_cpp.InputError) as info:
        quillmere_cpp.tokenize(args, [url])
    assert str(info.value) == "HTTP response without Content-Length: " + url
    cache = tmp_path / "out" / "cache" / "remote_inputs"
    assert not cache.exists() or list(cache.iterdir()) == []
    # The same body with its length is downloaded and tokenized.
    quillmere_cpp.tokenize(args, [http_base + "/sized.jsonl"])
    assert len(list(cache.iterdir())) == 1


NEGATIVE = [
    ("QuillmereTokenize", "--threads", "Invalid --threads: -1 (must not be negative)"),
    ("QuillmereTokenize", "--min-chars", "Invalid --min-chars: -1 (must not be negative)"),
    ("QuillmereTokenize", "--max-record-mb", "Invalid --max-record-mb: -1 (must not be negative)"),
    ("QuillmereTrain", "--threads", "invalid --threads: -1 (must not be negative)"),
    ("QuillmereTrain", "--vocab-size", "invalid --vocab-size: -1 (must not be negative)"),
    ("QuillmereTrain", "--max-download-gb", "invalid --max-download-gb: -1 (must not be negative)"),
]


@pytest.mark.parametrize("program, option, message", NEGATIVE)
def test_negative_counts_are_refused_on_the_command_line(tmp_path, program, option, message):
    run = subprocess.run([find_program(program), option, "-1"], capture_output=True, text=True,
                         cwd=tmp_path)
    assert run.returncode == 2
    assert run.stderr.splitlines()[0] == message


@pytest.mark.parametrize("program", ["QuillmereTokenize", "QuillmereTrain"])
def test_thread_counts_above_the_ceiling_are_refused(tmp_path, program):
    run = subprocess.run([find_program(program), "--threads", "100000"], capture_output=True,
                         text=True, cwd=tmp_path)
    assert run.returncode == 2
    assert re.fullmatch(r"[Ii]nvalid --threads: 100000 \(at most \d+: 4 per hardware thread, "
                        r"at most 1024\)", run.stderr.splitlines()[0]), run.stderr


def write_corpus(path, docs):
    path.write_text("".join(json.dumps({"text": d}, ensure_ascii=False) + "\n" for d in docs),
                    encoding="utf-8")
    return str(path)


# A full disk (RLIMIT_FSIZE binds root as well) while the outputs are written:
# the previous files stay byte for byte, and no temporary file is left.
@pytest.mark.parametrize("trainer, message", [("byte_bpe", "failed to write tokenizer.json: "),
                                              ("bpe", "failed to flush tokenizer.json: ")])
def test_training_on_a_full_disk_keeps_the_previous_outputs(tmp_path, trainer, message):
    docs = ["the quick brown fox jumps over the lazy dog %d" % i for i in range(200)]
    corpus = write_corpus(tmp_path / "c.jsonl", docs)
    out = tmp_path / "out"
    out.mkdir()
    previous = {name: f"previous {name}".encode() for name in ["t.json", "v.json", "m.txt"]}
    for name, content in previous.items():
        (out / name).write_bytes(content)
    argv = [find_program("QuillmereTrain"), "--data", corpus, "--trainer", trainer,
            "--vocab-size", "400", "--min-freq", "1", "--chunk-dir", str(tmp_path / "chunks"),
            "--output", str(out / "t.json"), "--vocab", str(out / "v.json"),
            "--merges", str(out / "m.txt"), "--env", os.devnull]
    status, err, _ = run_measured(argv, tmp_path, limit_file_bytes=1024)
    assert status == 1, err
    # The system's reason follows the path (a file size limit stands for the full disk).
    assert err.splitlines()[-1] == message + str(out / "t.json") + ": File too large"
    assert {p.name: p.read_bytes() for p in out.iterdir()} == previous
    # With room on the disk the same run replaces them.
    status, err, _ = run_measured(argv, tmp_path)
    assert status == 0, err
    assert quillmere_cpp.Tokenizer(str(out / "t.json")).vocab_size > 50
    assert sorted(p.name for p in out.iterdir()) == sorted(previous)


def test_tokenize_on_a_full_disk_keeps_the_previous_meta_json(tmp_path, tokenizer_path):
    corpus = write_corpus(tmp_path / "c.jsonl", ["the fox"] * 3)
    out = tmp_path / "out"
    argv = [find_program("QuillmereTokenize"), "--tokenizer", tokenizer_path, "--data-glob", corpus,
            "--out-dir", str(out), "--env-file", os.devnull]
    status, err, _ = run_measured(argv, tmp_path)
    assert status == 0, err
    meta = (out / "meta.json").read_bytes()
    # A long input name makes the new meta.json larger than the disk allows;
    # the shards of the new run are small enough to fit.
    shutil.copy(corpus, tmp_path / ("x" * 200 + ".jsonl"))
    argv[4] = str(tmp_path / "x*.jsonl")
    status, err, _ = run_measured(argv + ["--no-resume"], tmp_path,
                                  limit_file_bytes=len(meta) + 100)
    assert status == 1, err
    assert err.splitlines()[-1] == ("failed to flush meta.json: " + str(out / "meta.json") +
                                    ": File too large")
    assert (out / "meta.json").read_bytes() == meta
    assert sorted(p.name for p in out.iterdir()) == ["cache", "meta.json", "shards"]

    # Shards that outgrow the disk name the shard and the reason.
    big = write_corpus(tmp_path / "big.jsonl", ["the fox jumps " * 2000] * 20)
    argv = [find_program("QuillmereTokenize"), "--tokenizer", tokenizer_path, "--data-glob", big,
            "--out-dir", str(tmp_path / "big_out"), "--env-file", os.devnull]
    status, err, _ = run_measured(argv, tmp_path, limit_file_bytes=4096)
    assert status == 1, err
    assert re.fullmatch(r"failed to (write|flush) shard: .*/train_000000\.bin: File too large",
                        err.splitlines()[-1]), err


# Out of memory while merging counts: today std::bad_alloc aborts the program,
# and train() raises MemoryError instead of RuntimeError.
def test_out_of_memory_is_reported_not_aborted(tmp_path):
    docs = [" ".join("w%dx%d" % (i, j) for j in range(50)) for i in range(5000)]
    corpus = write_corpus(tmp_path / "c.jsonl", docs)
    argv = [find_program("QuillmereTrain"), "--data", corpus, "--trainer", "bpe", "--threads", "1",
            "--records-per-chunk", "100", "--min-freq", "1", "--chunk-dir", str(tmp_path / "chunks"),
            "--output", str(tmp_path / "t.json"), "--env", os.devnull]
    # The program maps ICU's data (about 30 MiB, never read by this run) for
    # the cuts training can apply; the rest of the limit runs out while merging.
    status, err, _ = run_measured(argv, tmp_path, limit_address_bytes=80 * MiB)
    assert status == 1, err
    assert "terminate called" not in err
    assert err.splitlines()[-1] == "std::bad_alloc"


def test_train_turns_native_exceptions_into_runtime_error(tmp_path):
    docs = [" ".join("w%dx%d" % (i, j) for j in range(50)) for i in range(5000)]
    corpus = write_corpus(tmp_path / "c.jsonl", docs)
    script = f"""
import resource, quillmere_cpp
cfg = quillmere_cpp.TrainConfig()
cfg.trainer = quillmere_cpp.TrainerKind.bpe
cfg.threads = 1
cfg.records_per_chunk = 100
cfg.min_freq = 1
cfg.chunk_dir = {str(tmp_path / "chunks")!r}
cfg.output_json = {str(tmp_path / "t.json")!r}
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 25 * 2**20, resource.RLIM_INFINITY))
try:
    quillmere_cpp.train(cfg, [{corpus!r}])
except Exception as e:
    print(type(e).__name__, e)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "RuntimeError std::bad_alloc", run.stderr


def test_training_summary_reports_documents_cut(tmp_path, capfd):
    long_doc = "é" * 50000
    docs = ["short", long_doc, "abc def ghi jkl", "x" * 20001]
    corpus = write_corpus(tmp_path / "c.jsonl", docs)
    for max_chars in [20000, 5, 0]:
        cfg = quillmere_cpp.TrainConfig()
        cfg.trainer = quillmere_cpp.TrainerKind.bpe
        cfg.min_freq = 1
        cfg.max_chars_per_doc = max_chars
        cfg.chunk_dir = str(tmp_path / f"chunks{max_chars}")
        cfg.output_json = str(tmp_path / f"t{max_chars}.json")
        cfg.write_vocab = cfg.write_merges = False
        quillmere_cpp.train(cfg, [corpus])
        err = capfd.readouterr().err
        cut = [d for d in docs if max_chars and len(d) > max_chars]
        left_out = sum(len(d) - max_chars for d in cut)
        line = (f"Docs cut by max_chars_per_doc ({max_chars}): {len(cut)}, "
                f"code points left out: {left_out}")
        if max_chars:
            assert line + "\n" in err, err
        else:
            assert "Docs cut by" not in err


def test_train_refuses_a_thread_count_above_the_ceiling(tmp_path, capfd):
    corpus = write_corpus(tmp_path / "c.jsonl", ["the fox"])
    cfg = quillmere_cpp.TrainConfig()
    cfg.threads = 2**40
    cfg.chunk_dir = str(tmp_path / "chunks")
    cfg.output_json = str(tmp_path / "t.json")
    with pytest.raises(quillmere_cpp.LimitError) as info:
        quillmere_cpp.train(cfg, [corpus])
    assert re.fullmatch(r"too many threads: 1099511627776 \(at most \d+: 4 per hardware thread, "
                        r"at most 1024\)", str(info.value))
    assert not (tmp_path / "chunks").exists()


def test_a_budgeted_training_run_stays_within_its_budget(tmp_path):
    # 120 MiB of long documents over a few thousand words; each document
    # repeats a 16 KiB body, so gzip reads it far faster than two workers
    # count it. Without a byte bound the task queue fills with 16 tasks of
    # 8 MiB of text (a peak near 130 MiB).
    rng = random.Random(3)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(3000)]
    body = " ".join(rng.choice(words) for _ in range(2500))
    doc = " ".join([body] * 5)
    lines = [json.dumps({"text": f"doc{i} " + doc}) for i in range(1500)]
    corpus = tmp_path / "long.jsonl.gz"
    corpus.write_bytes(gzip.compress(("\n".join(lines) + "\n").encode(), compresslevel=1))
    budget_mb = 24
    argv = [find_program("QuillmereTrain"), "--data", str(corpus), "--chunk-dir",
            str(tmp_path / "chunks"), "--output", str(tmp_path / "t.json"), "--env",
            os.devnull, "--threads", "2", "--vocab-size", "600", "--min-freq", "1",
            "--top-k", "0", "--max-chars", "0", "--max-memory-mb", str(budget_mb), "--no-vocab",
            "--no-merges"]
    status, err, peak_kib = run_measured(argv, tmp_path)
    assert status == 0, err
    assert "Docs: 1500\n" in err
    # The budget is soft: the program itself (code, libraries, allocator
    # slack per thread) adds to it, a few tens of MiB.
    assert peak_kib < (budget_mb + 40) * 1024, f"peak {peak_kib} KiB under {budget_mb} MiB"
