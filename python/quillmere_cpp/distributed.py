"""Tokenizing and counting a corpus on a Ray cluster.

The driver resolves the inputs, cuts the file list into partitions of
consecutive files balanced by bytes, and runs each partition as a Ray task
that calls the same native run as the single-machine functions; the driver
then joins the results. Ray is optional (``pip install 'quillmere_cpp[ray]'``):
this module imports without it, and its functions raise ImportError naming
the extra.

Workers read the tokenizer file and the inputs, and write their outputs, by
the paths the driver gives them (made absolute on the driver): on a cluster
these must be on storage every node sees (or the inputs be URLs), and
quillmere_cpp must be installed on every node.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import shutil
import time
from typing import Any, Callable, Iterator, Sequence

from quillmere_cpp import _core

__all__ = ["tokenize", "train", "plan_partitions"]

_RAY_MISSING = ("quillmere_cpp.distributed needs Ray: install it with "
                "pip install 'quillmere_cpp[ray]'")


def _require_ray():
    try:
        import ray
    except ImportError as e:
        raise ImportError(_RAY_MISSING) from e
    return ray


def _fields(obj) -> dict[str, Any]:
    """The properties of a TokenizeArgs or TrainConfig as plain values."""
    out = {}
    for name, value in type(obj).__dict__.items():
        if isinstance(value, property):
            v = getattr(obj, name)
            out[name] = int(v) if isinstance(v, _core.TrainerKind) else v
    return out


def _tokenize_args(fields: dict[str, Any]) -> _core.TokenizeArgs:
    args = _core.TokenizeArgs()
    for name, value in fields.items():
        setattr(args, name, value)
    return args


def _train_config(fields: dict[str, Any]) -> _core.TrainConfig:
    config = _core.TrainConfig()
    for name, value in fields.items():
        setattr(config, name, _core.TrainerKind(value) if name == "trainer" else value)
    return config


def plan_partitions(sizes: Sequence[int], num_partitions: int) -> list[tuple[int, int]]:
    """Cuts files of the given byte sizes, in order, into at most
    `num_partitions` non-empty ranges [begin, end) of consecutive files whose
    bytes are as even as the order allows: each cut is placed at the file
    boundary nearest to its share of the total."""
    n = len(sizes)
    if n == 0:
        return []
    parts = max(1, min(int(num_partitions), n))
    prefix = [0]
    for s in sizes:
        prefix.append(prefix[-1] + max(0, int(s)))
    total = prefix[-1]
    cuts = [0]
    for k in range(1, parts):
        target = total * k / parts
        lo = cuts[-1] + 1  # every range keeps at least one file ...
        hi = n - (parts - k)  # ... and leaves one for each range after it
        best = min(range(lo, hi + 1), key=lambda c: (abs(prefix[c] - target), c))
        cuts.append(best)
    cuts.append(n)
    return [(cuts[i], cuts[i + 1]) for i in range(parts)]


def _resolve(inputs, data_glob: str, data_list: str, cache_dir: str) -> list[dict[str, Any]]:
    if not inputs and not data_glob and not data_list:
        raise ValueError("no inputs: pass inputs, or set data_glob or data_list")
    files = _core.resolve_inputs(list(inputs), "" if inputs else data_glob,
                                 "" if inputs else data_list, cache_dir)
    if not files:
        raise ValueError("No files matched input settings.")
    for f in files:
        f["worker_path"] = os.path.abspath(f["local_path"])
    return files


def _write_json(path: str, doc: dict[str, Any]) -> None:
    """Writes aside and renames into place."""
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _read_json(path: str) -> dict[str, Any] | None:
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None


class _Runtime:
    """Ray for the length of one call: connects when Ray is not running yet
    (and shuts down what it started), else uses the running one."""

    def __init__(self, ray_address):
        self.ray = _require_ray()
        self.started = False
        if not self.ray.is_initialized():
            self.ray.init(address=ray_address, include_dashboard=False, log_to_driver=True)
            self.started = True

    def cpus(self) -> int:
        return max(1, int(self.ray.cluster_resources().get("CPU", 1)))

    def close(self):
        if self.started:
            self.ray.shutdown()

    def run_all(self, fn, calls, num_cpus, on_done):
        """Runs fn(*call) for every call as Ray tasks; `on_done(i, result)`
        as each finishes. Waits for every task, also after a failure, then
        raises the first failure."""
        remote = self.ray.remote(num_cpus=num_cpus, max_retries=0)(fn)
        pending = {remote.remote(*call): i for i, call in calls}
        results, failure = {}, None
        while pending:
            done, _ = self.ray.wait(list(pending), num_returns=1)
            for ref in done:
                i = pending.pop(ref)
                try:
                    results[i] = self.ray.get(ref)
                except Exception as e:  # the task's error, re-raised below
                    if failure is None:
                        failure = RuntimeError(f"partition {i} failed: {_cause(e)}")
                    continue
                if on_done is not None:
                    on_done(i, results[i])
        if failure is not None:
            raise failure
        return results


def _cause(error: Exception) -> str:
    cause = getattr(error, "cause", None)
    return str(cause) if cause is not None else str(error).strip().splitlines()[-1]


@contextlib.contextmanager
def _partition_lock(directory: str) -> Iterator[None]:
    """Holds directory/.lock exclusively. When a driver dies, Ray lets its
    running tasks finish; a task of the next call waits here for such a task
    of the same partition, then resumes from what it left."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


# -- tokenize -------------------------------------------------------------


def _tokenize_partition(fields: dict[str, Any], inputs: list[str], out_dir: str) -> dict[str, Any]:
    args = _tokenize_args(fields)
    args.out_dir = out_dir
    args.data_glob = ""
    args.data_list = ""
    with _partition_lock(out_dir):
        _core.tokenize(args, inputs)
        with open(os.path.join(out_dir, "meta.json"), encoding="utf-8") as f:
            return json.load(f)


def _partition_dir(index: int) -> str:
    return f"partitions/{index:05d}"


def tokenize(args: _core.TokenizeArgs, inputs: Sequence[str] = (), num_partitions: int | None = None,
             ray_address: str | None = None, cpus_per_partition: int = 1,
             on_partition: Callable[[int, dict[str, Any]], None] | None = None) -> dict[str, Any]:
    """Tokenizes `inputs` (else args.data_glob / args.data_list) into
    args.out_dir on Ray, one task per partition.

    Partition i is a complete tokenize output in out_dir/partitions/NNNNN/
    (meta.json, shards, completion list), written by `quillmere_cpp.tokenize`
    with args and the partition's files; then the driver writes
    out_dir/meta.json over all partitions, which `TokenShards` reads as one
    stream in partition order. Partitions hold consecutive files, so that
    stream is the single-machine run's stream.

    Calling again with the same inputs skips the partitions that finished
    under the same run signature (the tokenizer file's fingerprint and every
    setting that shapes the stream, as a single-machine resume checks it) and
    resumes the others (args.resume); a partition recorded under another
    signature (a replaced tokenizer file, other settings) is done again. A
    call whose inputs differ from the plan in out_dir/partitions/plan.json
    raises ValueError, unless args.resume is False, which starts over.

    num_partitions defaults to the cluster's CPUs divided by
    cpus_per_partition; each task reserves cpus_per_partition CPUs and, when
    args.threads is 0, uses that many threads. ray_address is passed to
    ray.init when Ray is not running yet (None: a local runtime, shut down
    at the end). on_partition(i, meta) is called on the driver as each
    partition finishes. Returns the top-level meta.json as a dict.
    """
    runtime = _Runtime(ray_address)
    try:
        return _tokenize(runtime, args, inputs, num_partitions, cpus_per_partition, on_partition)
    finally:
        runtime.close()


def _tokenize(runtime, args, inputs, num_partitions, cpus_per_partition, on_partition):
    out_dir = os.path.abspath(args.out_dir)
    files = _resolve(inputs, args.data_glob, args.data_list,
                     os.path.join(out_dir, "cache", "remote_inputs"))
    if num_partitions is None:
        num_partitions = max(1, runtime.cpus() // max(1, cpus_per_partition))
    ranges = plan_partitions([f["size"] for f in files], num_partitions)

    fields = _fields(args)
    fields["tokenizer_path"] = os.path.abspath(args.tokenizer_path)
    if fields["threads"] == 0:
        fields["threads"] = max(1, int(cpus_per_partition))
    # The core's own signature, recorded by every partition's run: one home
    # for what makes an output reusable.
    run = _core.tokenize_run_signature(_tokenize_args(fields))
    plan = {
        "version": 2,
        "partitions": [{"dir": _partition_dir(i),
                        "inputs": [f["worker_path"] for f in files[b:e]],
                        "bytes": sum(f["size"] for f in files[b:e]),
                        # A file changed since its partition finished is
                        # another input: the plan no longer matches.
                        "mtimes": [f["mtime"] for f in files[b:e]]}
                       for i, (b, e) in enumerate(ranges)],
    }
    partitions_root = os.path.join(out_dir, "partitions")
    plan_path = os.path.join(partitions_root, "plan.json")
    old_plan = _read_json(plan_path)
    same_plan = old_plan is not None and old_plan.get("partitions") == plan["partitions"]
    if old_plan is not None and not same_plan and args.resume:
        raise ValueError(
            f"the partition plan in {plan_path} was made for other inputs; "
            "set args.resume = False to start over, or use another out_dir")
    if not args.resume or not same_plan:
        shutil.rmtree(partitions_root, ignore_errors=True)
        try:
            os.remove(os.path.join(out_dir, "meta.json"))
        except FileNotFoundError:
            pass
    os.makedirs(partitions_root, exist_ok=True)
    _write_json(plan_path, plan)

    metas: dict[int, dict[str, Any]] = {}
    calls = []
    for i, part in enumerate(plan["partitions"]):
        part_dir = os.path.join(out_dir, part["dir"])
        meta = _read_json(os.path.join(part_dir, "meta.json"))
        if (args.resume and meta is not None and meta.get("input_files") == part["inputs"]
                and _core.recorded_run_signature(part_dir) == run["signature"]):
            metas[i] = meta  # finished in an earlier call, under the same signature
        else:
            calls.append((i, (fields, part["inputs"], part_dir)))
    metas.update(runtime.run_all(_tokenize_partition, calls, cpus_per_partition, on_partition))

    top = _join_partition_metas(out_dir, args, files, plan, metas, run)
    _write_json(os.path.join(out_dir, "meta.json"), top)
    return top


def _join_partition_metas(out_dir, args, files, plan, metas, run):
    first = metas[0]
    for i, part in enumerate(plan["partitions"]):
        meta = metas[i]
        for key in ("dtype", "vocab_size", "eos_id", "bos_id"):
            if meta.get(key) != first.get(key):
                raise RuntimeError(f"partition {i} disagrees on {key}: {part['dir']}")
        # A tokenizer file replaced while the tasks ran gives partitions of
        # two tokenizers: never joined into one stream.
        recorded = _core.recorded_run_signature(os.path.join(out_dir, part["dir"]))
        if recorded != run["signature"]:
            raise RuntimeError(
                f"partition {i} was written under another run signature (the tokenizer file "
                f"changed while it ran, or its settings differ): {part['dir']}")
    total = lambda key: sum(metas[i].get(key, 0) for i in range(len(metas)))  # noqa: E731
    layout = first.get("layout", {})
    # Flat shards leave the key out, as a single-machine meta.json does.
    output_format = {"output_format": first["output_format"]} if "output_format" in first else {}
    return {
        "created_at": time.strftime("%Y-%m-%d %H:%M:%S"),
        "tokenizer_path": args.tokenizer_path,
        "tokenizer_fingerprint": run["tokenizer_fingerprint"],
        "text_field": args.text_field,
        "data_glob": args.data_glob,
        "data_list": args.data_list or None,
        "num_input_files": len(files),
        "input_files": [f["source"] for f in files],
        "vocab_size": first["vocab_size"],
        "dtype": first["dtype"],
        "add_eos": first["add_eos"],
        "eos_token": first["eos_token"],
        "eos_id": first["eos_id"],
        "bos_token": first["bos_token"],
        "bos_id": first["bos_id"],
        "max_tokens_per_shard": first["max_tokens_per_shard"],
        **output_format,
        "num_docs": total("num_docs"),
        "num_skipped": total("num_skipped"),
        "num_truncated_docs": total("num_truncated_docs"),
        "num_truncated_code_points": total("num_truncated_code_points"),
        "num_bad_records": total("num_bad_records"),
        "total_tokens": total("total_tokens"),
        "num_partitions": len(metas),
        "partitions": [{"dir": part["dir"],
                        "num_input_files": metas[i]["num_input_files"],
                        "num_docs": metas[i]["num_docs"],
                        "total_tokens": metas[i]["total_tokens"],
                        "num_shards": len(metas[i]["shards"])}
                       for i, part in enumerate(plan["partitions"])],
        "layout": {"partitions": "partitions", "document_stream": "concatenated",
                   "partition_order": "input", "doc_boundary": layout.get("doc_boundary"),
                   "doc_index": layout.get("doc_index")},
    }


# -- train --------------------------------------------------------------------


def _count_partition(fields: dict[str, Any], inputs: list[str], chunk_dir: str) -> dict[str, Any]:
    config = _train_config(fields)
    config.data_glob = ""
    config.data_list = ""
    with _partition_lock(chunk_dir):
        return _core.count_chunks(config, inputs, chunk_dir)


def train(config: _core.TrainConfig, inputs: Sequence[str] = (), num_partitions: int | None = None,
          ray_address: str | None = None, cpus_per_partition: int = 1,
          on_partition: Callable[[int, dict[str, Any]], None] | None = None) -> dict[str, Any]:
    """Trains a tokenizer on `inputs` (else config.data_glob /
    config.data_list) with the counting on Ray.

    Each partition of consecutive files is counted by a Ray task with
    `quillmere_cpp.count_chunks` into config.chunk_dir/partitions/NNNNN/;
    then the driver merges all chunks in partition order and trains with
    `quillmere_cpp.train_from_chunks`, writing the outputs config names.
    With the same config the result is byte for byte that of
    `quillmere_cpp.train(config, inputs)`, whatever the thread counts of the
    machines (tasks are cut by a fixed size, never by threads). Calling again with config.resume
    reuses the partitions already counted.

    num_partitions, ray_address, cpus_per_partition and on_partition are as
    for `tokenize`. Returns {"partitions": [count summaries], "docs": int}.
    """
    runtime = _Runtime(ray_address)
    try:
        chunk_root = os.path.abspath(config.chunk_dir)
        files = _resolve(inputs, config.data_glob, config.data_list,
                         os.path.join(chunk_root, "remote_inputs"))
        if num_partitions is None:
            num_partitions = max(1, runtime.cpus() // max(1, cpus_per_partition))
        ranges = plan_partitions([f["size"] for f in files], num_partitions)
        fields = _fields(config)
        dirs = [os.path.join(chunk_root, _partition_dir(i)) for i in range(len(ranges))]
        calls = [(i, (fields, [f["worker_path"] for f in files[b:e]], dirs[i]))
                 for i, (b, e) in enumerate(ranges)]
        counts = runtime.run_all(_count_partition, calls, cpus_per_partition, on_partition)
        _core.train_from_chunks(config, dirs)
        summaries = [counts[i] for i in range(len(ranges))]
        return {"partitions": summaries, "docs": sum(s["docs"] for s in summaries)}
    finally:
        runtime.close()
