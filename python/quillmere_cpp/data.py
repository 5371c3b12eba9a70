"""Reading the token shards of a tokenize run as a dataset.

`TokenShards(out_dir)` opens the output of `quillmere_cpp.tokenize` (meta.json
and the shard files under it) or of `quillmere_cpp.distributed.tokenize` (a
top-level meta.json over partitions, read as one stream in partition order).
Shards are memory-mapped: nothing is read until it is asked for, and a slice
inside one shard is a view, not a copy. An output written with
output_format="megatron" reads the same way: its .bin files are the stream
and its Megatron .idx files give the document starts.
"""

from __future__ import annotations

import json
import os
from typing import Any, Iterator

import numpy as np

__all__ = ["TokenShards"]

_DTYPES = {"uint16": np.dtype("<u2"), "uint32": np.dtype("<u4"), "int32": np.dtype("<i4")}

# The head of a Megatron-LM index (.idx): magic, version 1, dtype code,
# sequence count, document-index count; then i32 lengths, i64 pointers and
# i64 document indices.
_MEGATRON_MAGIC = b"MMIDIDX\x00\x00"
_MEGATRON_HEADER = np.dtype([("magic", "S9"), ("version", "<u8"), ("code", "u1"),
                             ("sequences", "<u8"), ("documents", "<u8")])
_MEGATRON_CODES = {"uint16": 8, "int32": 4}


def _read_meta(path: str) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as f:
            meta = json.load(f)
    except FileNotFoundError:
        raise FileNotFoundError(f"meta.json not found: {path}") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"meta.json is not valid JSON: {path} ({e})") from None
    _check_meta(meta, path)
    return meta


def _is_count(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _is_name(value) -> bool:
    """A file or folder name inside the output: never a path that leaves it."""
    return (isinstance(value, str) and value not in ("", ".", "..") and "/" not in value
            and "\\" not in value and "\0" not in value)


def _check_meta(meta, path: str) -> None:
    """The keys this reader uses have the types it needs; ValueError naming
    the key otherwise (never a KeyError or TypeError from deep inside)."""
    def bad(key):
        raise ValueError(f"meta.json has an invalid {key}: {path}")

    if not isinstance(meta, dict):
        bad("document (not an object)")
    if not _is_count(meta.get("total_tokens")):
        bad("total_tokens")
    if "partitions" in meta:
        parts = meta["partitions"]
        if not isinstance(parts, list) or not parts or not all(
                isinstance(p, dict) and isinstance(p.get("dir"), str) and
                all(_is_name(step) for step in p["dir"].split("/")) for p in parts):
            bad("partitions")
        return
    if not isinstance(meta.get("dtype"), str):
        bad("dtype")
    if not _is_count(meta.get("vocab_size")):
        bad("vocab_size")
    for key in ("eos_id", "bos_id"):
        if meta.get(key) is not None and not _is_count(meta[key]):
            bad(key)
    layout = meta.get("layout", {})
    if not isinstance(layout, dict) or not _is_name(layout.get("shards", "shards")):
        bad("layout")
    shards = meta.get("shards")
    if not isinstance(shards, list) or not all(
            isinstance(s, dict) and _is_name(s.get("file")) and _is_count(s.get("num_tokens"))
            for s in shards):
        bad("shards")


class _Shard:
    """One shard file: its path, ids and place in the stream."""

    __slots__ = ("path", "index_path", "num_tokens", "start", "partition", "megatron", "_ids")

    def __init__(self, path, index_path, num_tokens, start, partition, megatron=False):
        self.path = path
        self.index_path = index_path
        self.num_tokens = num_tokens
        self.start = start
        self.partition = partition
        self.megatron = megatron  # index_path is a Megatron index
        self._ids = None

    # Pickled without its map, which opens again on first use: a dataset sent
    # to a worker carries file names, not the corpus.
    def __getstate__(self):
        return (self.path, self.index_path, self.num_tokens, self.start, self.partition,
                self.megatron)

    def __setstate__(self, state):
        (self.path, self.index_path, self.num_tokens, self.start, self.partition,
         self.megatron) = state
        self._ids = None

    def ids(self, dtype) -> np.ndarray:
        if self._ids is None:
            if self.num_tokens == 0:
                self._ids = np.empty(0, dtype=dtype)  # an empty file cannot be mapped
            else:
                self._ids = np.memmap(self.path, dtype=dtype, mode="r", shape=(self.num_tokens,))
        return self._ids


class TokenShards:
    """The token stream of a tokenize output directory.

    `len()` is the number of ids; `shards[i]` is one id and `shards[a:b]` a
    numpy array of ids (a view when inside one shard, else a copy of exactly
    the ids asked for). `sample` draws training windows, `documents` and
    `document` give the documents, split at the end id (or, without one, at
    the begin id).

    Raises FileNotFoundError when meta.json or a shard is missing, and
    ValueError when a shard's size disagrees with meta.json ("shard size does
    not match meta.json: ...") or the outputs of partitions disagree.

    Pickles without its memory maps (they open again on first use), so it
    can be sent to DataLoader workers and Ray tasks that see the same files.
    """

    def __init__(self, out_dir: str | os.PathLike[str]):
        self.out_dir = os.fspath(out_dir)
        self.meta = _read_meta(os.path.join(self.out_dir, "meta.json"))
        if "partitions" in self.meta:
            parts = [os.path.join(self.out_dir, p["dir"]) for p in self.meta["partitions"]]
            metas = [_read_meta(os.path.join(p, "meta.json")) for p in parts]
        else:
            parts, metas = [self.out_dir], [self.meta]
        first = metas[0]
        for key in ("dtype", "vocab_size", "eos_id", "bos_id"):
            for part, meta in zip(parts, metas):
                if meta.get(key) != first.get(key):
                    raise ValueError(f"partitions disagree on {key}: {part}")
        if first.get("dtype") not in _DTYPES:
            raise ValueError(f"unsupported dtype in meta.json: {first.get('dtype')}")
        self.dtype = _DTYPES[first["dtype"]]
        self._dtype_name: str = first["dtype"]
        self.vocab_size: int = first["vocab_size"]
        self.eos_id: int | None = first.get("eos_id")
        self.bos_id: int | None = first.get("bos_id")

        self._shards: list[_Shard] = []
        start = 0
        for p, (part, meta) in enumerate(zip(parts, metas)):
            layout = meta.get("layout", {})
            shard_dir = os.path.join(part, layout.get("shards", "shards"))
            megatron = layout.get("output_format") == "megatron"
            has_index = megatron or bool(layout.get("doc_index"))
            part_tokens = 0
            for entry in meta["shards"]:
                path = os.path.join(shard_dir, entry["file"])
                n = int(entry["num_tokens"])
                self._check_size(path, n)
                index_path = None
                if has_index and path.endswith(".bin"):
                    index_path = path[: -len(".bin")] + ".idx"
                self._shards.append(_Shard(path, index_path, n, start, p, megatron))
                start += n
                part_tokens += n
            if part_tokens != meta["total_tokens"]:
                raise ValueError(
                    f"shards do not add up to meta.json's total_tokens: {part} holds "
                    f"{part_tokens}, meta.json says {meta['total_tokens']}")
        if "partitions" in self.meta and start != self.meta["total_tokens"]:
            raise ValueError(
                f"partitions do not add up to meta.json's total_tokens: {start} ids, "
                f"meta.json says {self.meta['total_tokens']}")
        self._len = start
        self._starts = np.array([s.start for s in self._shards] + [start], dtype=np.int64)
        self._doc_starts: np.ndarray | None = None

    def __getstate__(self):
        # The document starts are found again on first use, like the maps.
        state = self.__dict__.copy()
        state["_doc_starts"] = None
        return state

    def _check_size(self, path: str, num_tokens: int) -> None:
        try:
            size = os.stat(path).st_size
        except FileNotFoundError:
            raise FileNotFoundError(f"shard listed in meta.json is missing: {path}") from None
        expected = num_tokens * self.dtype.itemsize
        if size != expected:
            raise ValueError(
                f"shard size does not match meta.json: {path} holds {size} bytes, "
                f"meta.json says {num_tokens} ids ({expected} bytes)")

    # -- the stream ---------------------------------------------------------

    def __len__(self) -> int:
        return self._len

    @property
    def num_shards(self) -> int:
        return len(self._shards)

    def __getitem__(self, key):
        if isinstance(key, slice):
            begin, end, step = key.indices(self._len)
            if step == 1:
                return self._range(begin, max(begin, end))
            picked = range(begin, end, step)
            if not picked:
                return np.empty(0, dtype=self.dtype)
            lo, hi = min(picked[0], picked[-1]), max(picked[0], picked[-1]) + 1
            return self._range(lo, hi)[picked[0] - lo :: step]
        i = int(key)
        if i < 0:
            i += self._len
        if not 0 <= i < self._len:
            raise IndexError(f"token index out of range: {key}")
        s = int(np.searchsorted(self._starts, i, side="right")) - 1
        shard = self._shards[s]
        return int(shard.ids(self.dtype)[i - shard.start])

    def _range(self, begin: int, end: int) -> np.ndarray:
        """Ids begin .. end-1: a view inside one shard, else one copy."""
        if begin >= end:
            return np.empty(0, dtype=self.dtype)
        first = int(np.searchsorted(self._starts, begin, side="right")) - 1
        shard = self._shards[first]
        if end <= shard.start + shard.num_tokens:
            return shard.ids(self.dtype)[begin - shard.start : end - shard.start]
        out = np.empty(end - begin, dtype=self.dtype)
        pos = begin
        s = first
        while pos < end:
            shard = self._shards[s]
            take = min(end, shard.start + shard.num_tokens) - pos
            out[pos - begin : pos - begin + take] = shard.ids(self.dtype)[
                pos - shard.start : pos - shard.start + take]
            pos += take
            s += 1
        return out

    # -- training windows ---------------------------------------------------

    def sample(self, batch_size: int, seq_len: int, generator=None):
        """`batch_size` random windows of `seq_len` + 1 consecutive ids,
        returned as the usual next-token pair (x, y) of shape
        (batch_size, seq_len) with y[i, t] = x[i, t + 1] shifted by one: int64
        numpy arrays, or torch tensors when `generator` is a torch.Generator.
        `generator` is a numpy Generator (np.random.default_rng(seed)) or a
        torch.Generator; the same seed gives the same windows. Windows may
        cross shard and document boundaries."""
        batch_size = int(batch_size)
        seq_len = int(seq_len)
        if batch_size < 0 or seq_len < 1:
            raise ValueError("batch_size must be >= 0 and seq_len >= 1")
        span = seq_len + 1
        if span > self._len:
            raise ValueError(f"seq_len {seq_len} needs {span} ids, the stream holds {self._len}")
        high = self._len - seq_len  # starts 0 .. len - span
        torch_gen = type(generator).__module__.startswith("torch") if generator is not None else False
        if torch_gen:
            import torch

            offsets = torch.randint(0, high, (batch_size,), generator=generator).numpy()
        else:
            rng = generator if generator is not None else np.random.default_rng()
            offsets = rng.integers(0, high, size=batch_size)
        x = np.empty((batch_size, seq_len), dtype=np.int64)
        y = np.empty((batch_size, seq_len), dtype=np.int64)
        shard_of = np.searchsorted(self._starts, offsets, side="right") - 1
        dtype = self.dtype
        for row in range(batch_size):
            o = int(offsets[row])
            shard = self._shards[shard_of[row]]
            local = o - shard.start
            if local + span <= shard.num_tokens:
                window = shard.ids(dtype)[local : local + span]
            else:
                window = self._range(o, o + span)
            x[row] = window[:-1]
            y[row] = window[1:]
        if torch_gen:
            import torch

            return torch.from_numpy(x), torch.from_numpy(y)
        return x, y

    # -- documents ------------------------------------------------------------

    def _boundary(self) -> tuple[str, int]:
        if self.eos_id is not None:
            return "after_end", int(self.eos_id)
        if self.bos_id is not None:
            return "at_begin", int(self.bos_id)
        raise ValueError("this output has no document boundary: it was written "
                         "without an end id and without a begin id")

    def _shard_starts(self, shard: _Shard, at_start: bool, rule: str, boundary: int) -> np.ndarray:
        """Shard-relative document starts: from the shard's index when it
        has one, else by scanning its ids."""
        if shard.megatron and shard.index_path is not None and os.path.exists(shard.index_path):
            starts = self._megatron_starts(shard)
            if not self._index_fits(shard, starts, at_start, rule, boundary):
                raise ValueError(f"Megatron index does not match its shard: {shard.index_path}")
            return starts
        if shard.index_path is not None and os.path.exists(shard.index_path):
            size = os.stat(shard.index_path).st_size
            if size % 8 != 0:
                raise ValueError(f"document index is damaged: {shard.index_path}")
            starts = np.fromfile(shard.index_path, dtype="<u8")
            if not self._index_fits(shard, starts, at_start, rule, boundary):
                raise ValueError(f"document index does not match its shard: {shard.index_path}")
            return starts.astype(np.int64)
        ids = shard.ids(self.dtype)
        if rule == "at_begin":
            return np.flatnonzero(ids == boundary).astype(np.int64)
        after = np.flatnonzero(ids == boundary) + 1
        after = after[after < shard.num_tokens]
        if at_start and shard.num_tokens:
            after = np.concatenate(([0], after))
        return after.astype(np.int64)

    def _megatron_starts(self, shard: _Shard) -> np.ndarray:
        """Shard-relative sequence starts from a Megatron index, checked
        against its header, our dtype and the shard's ids: ValueError naming
        the file otherwise."""
        path = shard.index_path
        raw = np.fromfile(path, dtype=np.uint8)

        def damaged(why):
            raise ValueError(f"Megatron index is damaged ({why}): {path}")

        if raw.size < _MEGATRON_HEADER.itemsize:
            damaged("shorter than its header")
        head = raw[: _MEGATRON_HEADER.itemsize].view(_MEGATRON_HEADER)[0]
        if bytes(head["magic"]).ljust(9, b"\x00") != _MEGATRON_MAGIC or int(head["version"]) != 1:
            damaged("not a version 1 index")
        code = _MEGATRON_CODES.get(self._dtype_name)
        if int(head["code"]) != code:
            damaged(f"dtype code {int(head['code'])}, meta.json's dtype needs {code}")
        count, documents = int(head["sequences"]), int(head["documents"])
        rest = raw.size - _MEGATRON_HEADER.itemsize
        if count * 12 + documents * 8 != rest:
            damaged("counts do not match its size")
        at = _MEGATRON_HEADER.itemsize
        lengths = raw[at : at + 4 * count].view("<i4").astype(np.int64)
        pointers = raw[at + 4 * count : at + 12 * count].view("<i8")
        starts = np.concatenate(([0], np.cumsum(lengths)[:-1])) if count else np.empty(0, np.int64)
        if (np.any(lengths <= 0) or int(lengths.sum()) != shard.num_tokens
                or not np.array_equal(pointers, starts * self.dtype.itemsize)):
            damaged("sequences do not cover the shard")
        return starts.astype(np.int64)

    def _index_fits(self, shard: _Shard, starts: np.ndarray, at_start: bool, rule: str,
                    boundary: int) -> bool:
        """An index is trusted only when it could be the shard's: in range,
        strictly increasing, starting at 0 where the shard starts a document,
        and each entry right after an end id (or at a begin id). Checking the
        entries touches only the ids they name."""
        n = shard.num_tokens
        if starts.size == 0:  # after an end id, a shard that starts a document has an entry
            return rule == "at_begin" or not (at_start and n)
        if int(starts[-1]) >= n or np.any(np.diff(starts.astype(np.int64)) <= 0):
            return False
        ids = shard.ids(self.dtype)
        if rule == "at_begin":
            return bool(np.all(ids[starts] == boundary))
        if (int(starts[0]) == 0) != bool(at_start and n):
            return False
        inner = starts[starts > 0].astype(np.int64)
        return bool(np.all(ids[inner - 1] == boundary))

    @property
    def doc_starts(self) -> np.ndarray:
        """Stream positions where documents start (int64, ascending)."""
        if self._doc_starts is None:
            rule, boundary = self._boundary()
            parts = []
            at_start = True
            partition = -1
            for shard in self._shards:
                if shard.partition != partition:  # every partition starts a stream
                    partition, at_start = shard.partition, True
                parts.append(self._shard_starts(shard, at_start, rule, boundary) + shard.start)
                if shard.num_tokens:
                    at_start = int(shard.ids(self.dtype)[-1]) == boundary
            self._doc_starts = np.concatenate(parts) if parts else np.empty(0, np.int64)
        return self._doc_starts

    @property
    def num_docs(self) -> int:
        return int(self.doc_starts.size)

    def document(self, i: int) -> np.ndarray:
        """The ids of document `i`, framing ids included."""
        starts = self.doc_starts
        n = starts.size
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"document index out of range: {i}")
        end = int(starts[i + 1]) if i + 1 < n else self._len
        return self._range(int(starts[i]), end)

    def documents(self) -> Iterator[np.ndarray]:
        """Every document in stream order, framing ids included (so the
        documents joined are the stream)."""
        for i in range(self.num_docs):
            yield self.document(i)


# The training-loop datasets live in windows.py, which imports torch when it
# can; they load on first use so that reading shards never imports torch.
_WINDOW_NAMES = ("TokenWindows", "Mixture")
__all__ += list(_WINDOW_NAMES)


def __getattr__(name):
    if name in _WINDOW_NAMES:
        from quillmere_cpp import windows
        return getattr(windows, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
