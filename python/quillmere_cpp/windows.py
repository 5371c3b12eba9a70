"""Training-loop datasets over token shards: fixed-length windows and a
weighted mixture of them, both resumable from a small JSON state.

`TokenWindows` cuts the stream of a `TokenShards` into windows of `seq_len`
inputs and their next-token labels, shuffled per epoch by a keyed bijection
(no index array is held, whatever the size of the output) and split without
overlap across ranks and DataLoader workers. `Mixture` draws from several of
them in proportion to weights on a deterministic schedule.

Both are `torch.utils.data.IterableDataset`s when torch can be imported and
plain iterables otherwise; items are dicts of int64 torch tensors, or of
numpy arrays without torch.
"""

from __future__ import annotations

import bisect
import os
from typing import Any, Iterator, Sequence

import numpy as np

try:  # torch is optional: without it the datasets are plain iterables of numpy arrays
    import torch
    from torch.utils.data import IterableDataset as _Base
    from torch.utils.data import get_worker_info as _worker_info
except ImportError:  # pragma: no cover - exercised only where torch is absent
    torch = None
    _Base = object

    def _worker_info():
        return None

__all__ = ["TokenWindows", "Mixture", "permute"]

IGNORE_INDEX = -100
_MASK64 = (1 << 64) - 1
_ROUNDS = 6
_CHUNK = 1024  # window indices computed per vectorised permutation call


def _splitmix64(x: int) -> int:
    x = (x + 0x9E3779B97F4A7C15) & _MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK64
    return x ^ (x >> 31)


class _Feistel:
    """A keyed bijection of [0, n): a Feistel network over the smallest
    power of two >= n (at least 4), walked in cycles until the value lands
    inside [0, n). The domain is under 2n, so a value takes fewer than two
    passes on average. Holds only its round keys."""

    def __init__(self, n: int, key: int):
        if n < 0:
            raise ValueError("n must be >= 0")
        self.n = int(n)
        bits = max(2, (self.n - 1).bit_length())
        self._lo_bits = bits // 2
        self._hi_bits = bits - self._lo_bits
        self._lo = np.uint64(self._lo_bits)
        self._hi = np.uint64(self._hi_bits)
        self._lo_mask = np.uint64((1 << self._lo_bits) - 1)
        self._hi_mask = np.uint64((1 << self._hi_bits) - 1)
        k = _splitmix64(int(key) & _MASK64)
        self._keys = []
        for _ in range(_ROUNDS):
            k = _splitmix64(k)
            self._keys.append(np.uint64(k))

    def _round_value(self, right: np.ndarray, key: np.uint64) -> np.ndarray:
        z = right ^ key  # the murmur3 64-bit finaliser: every output bit depends on every input bit
        z ^= z >> np.uint64(33)
        z *= np.uint64(0xFF51AFD7ED558CCD)
        z ^= z >> np.uint64(33)
        z *= np.uint64(0xC4CEB9FE1A85EC53)
        z ^= z >> np.uint64(33)
        return z

    def _encrypt(self, x: np.ndarray) -> np.ndarray:
        # Each round maps (left: hi bits, right: lo bits) to
        # (right, left ^ F(right)): invertible whatever F is, so a bijection
        # of [0, 2**bits) even when the halves differ in width.
        for key in self._keys:
            left = x >> self._lo
            right = x & self._lo_mask
            x = (right << self._hi) | ((left ^ self._round_value(right, key)) & self._hi_mask)
        return x

    def __call__(self, positions: np.ndarray) -> np.ndarray:
        x = np.asarray(positions, dtype=np.uint64)
        if self.n == 1:
            return np.zeros(x.shape, dtype=np.int64)
        y = self._encrypt(x.copy())
        n = np.uint64(self.n)
        while True:
            over = np.flatnonzero(y >= n)
            if over.size == 0:
                return y.astype(np.int64)
            y[over] = self._encrypt(y[over])


def permute(positions, n: int, key: int) -> np.ndarray:
    """The images of `positions` (ints in [0, n)) under the bijection of
    [0, n) keyed by `key`: the same key gives the same order, and all n
    positions map to all n values exactly once. Memory is that of
    `positions`, not of n. Returns int64."""
    positions = np.asarray(positions, dtype=np.int64)
    if positions.size and (positions.min() < 0 or positions.max() >= n):
        raise ValueError(f"positions must lie in [0, {n})")
    return _Feistel(n, key)(positions)


def _epoch_key(seed: int, epoch: int) -> int:
    return _splitmix64(_splitmix64(int(seed) & _MASK64) ^ (int(epoch) & _MASK64))


def _is_count(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _owned(count: int, first_block: int, workers: int, batch_size: int, limit: int) -> np.ndarray:
    """Offsets (from where the iteration starts) in `count` blocks of one
    worker, from `first_block` on, below `limit`. Blocks are `batch_size`
    offsets long and block b belongs to worker b % workers, so a DataLoader
    taking one batch from each worker in turn hands the offsets out in order."""
    blocks = first_block + workers * np.arange(count, dtype=np.int64)
    offsets = (blocks[:, None] * batch_size + np.arange(batch_size, dtype=np.int64)).ravel()
    return offsets[offsets < limit]


def _this_worker() -> tuple[int, int]:
    info = _worker_info()
    return (info.id, info.num_workers) if info is not None else (0, 1)


def _as_output(item: dict[str, np.ndarray]):
    if torch is None:
        return item
    return {key: torch.from_numpy(value) for key, value in item.items()}


class TokenWindows(_Base):
    """Windows of `seq_len` tokens over the stream of a tokenize output.

    Window i starts at id i * seq_len and reads seq_len + 1 ids, so windows
    do not overlap in inputs and every next-token pair of the stream belongs
    to exactly one window. Windows cross shard and document boundaries. An
    item is a dict of int64 arrays of length seq_len (torch tensors when torch
    can be imported):

    - `input_ids`: stream[start .. start + seq_len)
    - `labels`: stream[start + 1 .. start + seq_len], so labels[t] = input_ids[t + 1]
    - `position_ids`: 0, 1, 2, ... from the window start, back to 0 right
      after each end id in input_ids; an output written without an end id
      but with a begin id restarts at each begin id instead; without either
      the positions simply count.

    drop_last=True keeps only windows with all seq_len + 1 ids, so the last
    pairs of the stream (fewer than seq_len) are never seen. drop_last=False
    keeps one more, shorter, window: its missing inputs are the end id (0
    when the output has none), its missing labels are -100 (the usual ignore
    index) and its padded positions are 0.

    Order. One epoch visits every window once. With shuffle=True the order
    is a bijection of the window indices keyed by (seed, epoch), computed a
    chunk at a time (memory does not grow with the output); shuffle=False
    visits 0, 1, 2, ... Global position p of the epoch's order goes to rank
    p % world_size; the last num_windows % world_size positions are dropped
    so every rank yields the same number of windows (`len()`), and
    distributed training does not wait on a rank with one batch more.

    Workers. Inside a DataLoader with W workers, the rank's windows are cut
    into blocks of `batch_size` (set it to the DataLoader's batch_size) and
    block b goes to worker b % W. The DataLoader takes batches from its
    workers in turn, so its batches come out in the rank's order, exactly as
    without workers, and a count of windows received is a position.

    Epochs and state. One iteration runs from the current position to the
    end of the epoch. `set_epoch(n)` moves to the start of epoch n, unless
    the dataset is already in epoch n (as after `load_state_dict`), where it
    keeps its place; call it before each epoch, as with DistributedSampler.
    After an in-process iteration ran to its end the next one starts the
    next epoch. `state_dict()` is a JSON-serialisable position (epoch and
    windows consumed by this rank in it) plus what identifies the dataset;
    `load_state_dict` on a dataset built the same way makes its next
    iteration yield exactly the windows the interrupted run had not yet
    yielded. DataLoader workers iterate copies, so the object in the main
    process cannot see windows go by: pass the number of windows the
    training loop received from the current loader iteration, as
    `state_dict(received=n)`. Workers are given the dataset when a loader
    iteration starts, so persistent_workers=True does not see set_epoch
    or load_state_dict.
    """

    def __init__(self, out_dir_or_shards, seq_len: int, *, seed: int = 0, shuffle: bool = True,
                 rank: int = 0, world_size: int = 1, drop_last: bool = True,
                 batch_size: int = 1):
        from quillmere_cpp.data import TokenShards  # data.py re-exports this module

        if isinstance(out_dir_or_shards, TokenShards):
            self.shards = out_dir_or_shards
        else:
            self.shards = TokenShards(os.fspath(out_dir_or_shards))
        for name, value, low in (("seq_len", seq_len, 1), ("world_size", world_size, 1),
                                 ("batch_size", batch_size, 1), ("seed", seed, 0)):
            if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or value < low:
                raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
        if not isinstance(rank, (int, np.integer)) or not 0 <= rank < world_size:
            raise ValueError(f"rank must be in [0, world_size={world_size}), got {rank!r}")
        self.seq_len = int(seq_len)
        self.seed = int(seed)
        self.shuffle = bool(shuffle)
        self.rank = int(rank)
        self.world_size = int(world_size)
        self.drop_last = bool(drop_last)
        self.batch_size = int(batch_size)

        self.total_ids = len(self.shards)
        pairs = max(0, self.total_ids - 1)
        self.num_windows = pairs // self.seq_len if self.drop_last else -(-pairs // self.seq_len)
        self.windows_per_rank = self.num_windows // self.world_size

        eos, bos = self.shards.eos_id, self.shards.bos_id
        self.pad_id = int(eos) if eos is not None else 0
        if eos is not None:
            self._reset_id, self._reset_after = int(eos), True
        elif bos is not None:
            self._reset_id, self._reset_after = int(bos), False
        else:
            self._reset_id, self._reset_after = None, False
        self._arange = np.arange(self.seq_len, dtype=np.int64)
        self._bounds = [int(b) for b in self.shards._starts]
        self._views: list[np.ndarray | None] | None = None

        self._epoch = 0
        self._start = 0    # position where the current iteration started
        self._yielded = 0  # windows this object yielded itself since then
        self._perm_cache: tuple[int, _Feistel] | None = None

    def __len__(self) -> int:
        """Windows this rank yields in one epoch."""
        return self.windows_per_rank

    @property
    def epoch(self) -> int:
        return self._epoch

    def set_epoch(self, epoch: int) -> None:
        if not _is_count(epoch):
            raise ValueError(f"epoch must be an integer >= 0, got {epoch!r}")
        if epoch != self._epoch:
            self._epoch, self._start, self._yielded = epoch, 0, 0

    # -- windows ------------------------------------------------------------

    def _permutation(self, epoch: int) -> _Feistel:
        if self._perm_cache is None or self._perm_cache[0] != epoch:
            self._perm_cache = (epoch, _Feistel(self.num_windows, _epoch_key(self.seed, epoch)))
        return self._perm_cache[1]

    def window_indices(self, epoch: int, positions) -> np.ndarray:
        """Window indices at rank-local `positions` of `epoch`'s order (int64)."""
        q = np.asarray(positions, dtype=np.int64)
        p = q * self.world_size + self.rank
        return self._permutation(epoch)(p) if self.shuffle else p

    def window(self, index: int) -> dict[str, Any]:
        """The item of window `index` (0 <= index < num_windows)."""
        if not 0 <= index < self.num_windows:
            raise IndexError(f"window index out of range: {index}")
        return _as_output(self._window(int(index)))

    def _window(self, index: int) -> dict[str, np.ndarray]:
        seq_len = self.seq_len
        start = index * seq_len
        end = start + seq_len + 1
        if end <= self.total_ids:
            ids = self._ids(start, end)
            x = ids[:-1].astype(np.int64)
            y = ids[1:].astype(np.int64)
            positions = self._positions(x)
        else:  # the short last window of drop_last=False
            ids = self._ids(start, self.total_ids).astype(np.int64)
            real = ids.size
            x = np.full(seq_len, self.pad_id, dtype=np.int64)
            y = np.full(seq_len, IGNORE_INDEX, dtype=np.int64)
            x[:real] = ids
            y[: real - 1] = ids[1:]
            positions = np.zeros(seq_len, dtype=np.int64)
            positions[:real] = self._positions(ids)
        return {"input_ids": x, "labels": y, "position_ids": positions}

    # Performance notes: a window costs one shard lookup, a slice and a few
    # numpy operations on seq_len ids. Slices are taken from plain ndarray
    # views of the shard maps, found with bisect: numpy's memmap subclass
    # makes every operation on its slices several times slower, and
    # np.searchsorted on one value costs more than the slice. Labels are a
    # copy of their own, not a view overlapping the inputs, so that masking
    # labels in place cannot change the inputs.
    def _ids(self, start: int, end: int) -> np.ndarray:
        """Stream ids start .. end-1 as a plain ndarray."""
        s = bisect.bisect_right(self._bounds, start) - 1
        if end <= self._bounds[s + 1]:
            if self._views is None:
                self._views = [None] * self.shards.num_shards
            view = self._views[s]
            if view is None:
                view = self._views[s] = self.shards._shards[s].ids(self.shards.dtype).view(
                    np.ndarray)
            return view[start - self._bounds[s] : end - self._bounds[s]]
        return self.shards._range(start, end).view(np.ndarray)

    def __getstate__(self):
        # Sent to workers without its maps (they open again there).
        state = self.__dict__.copy()
        state["_views"] = None
        state["_perm_cache"] = None
        return state

    def _positions(self, x: np.ndarray) -> np.ndarray:
        n = x.size
        if self._reset_id is None:
            return self._arange[:n].copy()
        hits = np.flatnonzero(x == self._reset_id)
        if self._reset_after:
            hits += 1
            hits = hits[hits < n]
        else:
            hits = hits[hits > 0]
        if hits.size == 0:
            return self._arange[:n].copy()
        # Each position minus the latest restart at or before it.
        restart = np.zeros(n, dtype=np.int64)
        restart[hits] = hits
        np.maximum.accumulate(restart, out=restart)
        return self._arange[:n] - restart

    # -- iteration ------------------------------------------------------------

    def _normalise(self, epoch: int, position: int) -> tuple[int, int]:
        if self.windows_per_rank and position >= self.windows_per_rank:
            return epoch + 1, 0
        return epoch, position

    def __iter__(self) -> Iterator[dict[str, Any]]:
        epoch, position = self._normalise(self._epoch, self._start + self._yielded)
        self._epoch, self._start, self._yielded = epoch, position, 0
        worker, workers = _this_worker()
        return self._generate(epoch, position, worker, workers)

    def _generate(self, epoch: int, position: int, worker: int, workers: int):
        remaining = self.windows_per_rank - position
        per_chunk = max(1, _CHUNK // self.batch_size)
        block = worker
        while block * self.batch_size < remaining:
            offsets = _owned(per_chunk, block, workers, self.batch_size, remaining)
            for index in self.window_indices(epoch, offsets + position).tolist():
                item = _as_output(self._window(index))
                self._yielded += 1  # counted before the consumer holds it
                yield item
            block += per_chunk * workers

    # -- state ----------------------------------------------------------------

    def _identity(self) -> dict[str, Any]:
        return {"seed": self.seed, "seq_len": self.seq_len, "shuffle": self.shuffle,
                "drop_last": self.drop_last, "rank": self.rank, "world_size": self.world_size,
                "total_ids": self.total_ids, "num_shards": self.shards.num_shards}

    def state_dict(self, received: int | None = None) -> dict[str, Any]:
        """The position as a JSON-serialisable dict. `received`: windows the
        training loop received from the loader iteration under way (needed
        with DataLoader workers; without, the windows this object yielded
        are counted). A position at the end of an epoch reads as the start
        of the next."""
        done = self._yielded if received is None else received
        if not _is_count(done):
            raise ValueError(f"received must be an integer >= 0, got {received!r}")
        position = self._start + done
        if position > self.windows_per_rank:
            raise ValueError(f"received {done} windows from position {self._start}, but an "
                             f"epoch of this rank holds {self.windows_per_rank}")
        epoch, position = self._normalise(self._epoch, position)
        return {"kind": "TokenWindows", "epoch": epoch, "consumed": position,
                **self._identity()}

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Continues from `state`. ValueError when it is not a TokenWindows
        state, or was taken from a dataset with other data or settings
        (naming the first key that differs)."""
        if not isinstance(state, dict) or state.get("kind") != "TokenWindows":
            raise ValueError("not a TokenWindows state")
        for key, mine in self._identity().items():
            if state.get(key) != mine:
                raise ValueError(f"state is for another dataset: its {key} is "
                                 f"{state.get(key)!r}, this dataset's is {mine!r}")
        epoch, consumed = state.get("epoch"), state.get("consumed")
        if not _is_count(epoch) or not _is_count(consumed) or (
                consumed and consumed >= self.windows_per_rank):
            raise ValueError(f"state has an invalid position: epoch {epoch!r}, "
                             f"consumed {consumed!r}")
        self._epoch, self._start, self._yielded = epoch, consumed, 0


class _Schedule:
    """The largest-deficit schedule: step s goes to the dataset furthest
    behind its share (weight * (s + 1) - count), ties to the one first in
    a seeded order. Every prefix holds each dataset's share to within one
    window. Its state is the step and the counts so far."""

    def __init__(self, weights: Sequence[float], seed: int):
        self.weights = list(weights)
        rng = np.random.default_rng(seed)
        self.order = rng.permutation(len(self.weights)).tolist()

    def advance(self, step: int, counts: list[int]) -> int:
        """The dataset of `step`; adds it to `counts`."""
        target = step + 1
        best, best_gap = -1, 0.0
        for i in self.order:
            gap = self.weights[i] * target - counts[i]
            if best < 0 or gap > best_gap:
                best, best_gap = i, gap
        counts[best] += 1
        return best


class Mixture(_Base):
    """Windows drawn from several `TokenWindows` in proportion to weights.

    `Mixture([(windows_a, 3), (windows_b, 1)])` yields, without end, items
    of its datasets on the largest-deficit schedule (as blended datasets in
    training frameworks do): after any number of steps each dataset has had
    its weight's share to within one window. The schedule depends only on
    the weights and `seed` (which orders ties). Each item carries `source`,
    the index of the dataset it came from (int64 scalar). A dataset that
    runs out of windows goes on with its next epoch.

    Each dataset keeps its own rank split (rank, world_size) and order; its
    state at construction is where the mixture starts reading it. Workers
    split the steps the way TokenWindows splits windows (blocks of
    `batch_size`, set to the DataLoader's), so `state_dict(received=n)` with
    the windows the training loop received is an exact position here too.
    The state holds the step, the schedule's counts and each dataset's state.
    """

    def __init__(self, datasets: Sequence[tuple[TokenWindows, float]], seed: int = 0, *,
                 batch_size: int = 1):
        datasets = list(datasets)
        if not datasets:
            raise ValueError("a mixture needs at least one dataset")
        children, weights = [], []
        for entry in datasets:
            if not isinstance(entry, tuple) or len(entry) != 2:
                raise ValueError("datasets are (TokenWindows, weight) pairs")
            child, weight = entry
            if not isinstance(child, TokenWindows):
                raise TypeError(f"a mixture reads TokenWindows, not {type(child).__name__}")
            weight = float(weight)
            if not weight > 0 or weight == float("inf"):
                raise ValueError(f"weights must be positive and finite, got {entry[1]!r}")
            if child.windows_per_rank == 0:
                raise ValueError("a dataset of the mixture has no windows for this rank")
            children.append(child)
            weights.append(weight)
        if not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be an integer >= 1, got {batch_size!r}")
        total = sum(weights)
        self.datasets = children
        self.weights = [w / total for w in weights]
        self.seed = int(seed)
        self.batch_size = batch_size
        self._schedule = _Schedule(self.weights, self.seed)
        self._begin_from([child.state_dict() for child in children], 0, [0] * len(children))

    def _begin_from(self, child_states, step: int, counts: list[int]) -> None:
        # Dataset i is read from its state's position, counts[i] - base[i] windows on.
        self._bases = [(s["epoch"], s["consumed"]) for s in child_states]
        self._base_counts = list(counts)
        self._start = (step, list(counts))
        self._yielded = 0
        self._walked = (step, list(counts))  # the latest step whose counts are known

    def _counts_at(self, step: int) -> list[int]:
        at, counts = self._walked
        if step < at:
            at, counts = self._start
        counts = list(counts)
        while at < step:
            self._schedule.advance(at, counts)
            at += 1
        self._walked = (at, list(counts))
        return counts

    def _child_position(self, i: int, count: int) -> tuple[int, int]:
        epoch, consumed = self._bases[i]
        offset = consumed + count - self._base_counts[i]
        per_epoch = self.datasets[i].windows_per_rank
        return epoch + offset // per_epoch, offset % per_epoch

    def __iter__(self) -> Iterator[dict[str, Any]]:
        step = self._start[0] + self._yielded
        self._start = (step, self._counts_at(step))
        self._yielded = 0
        worker, workers = _this_worker()
        return self._generate(self._start[0], list(self._start[1]), worker, workers)

    def _generate(self, step: int, counts: list[int], worker: int, workers: int):
        batch, period = self.batch_size, self.batch_size * workers
        first = step
        while True:
            before = counts[:]
            source = self._schedule.advance(step, counts)
            if (step - first) % period // batch == worker:
                child = self.datasets[source]
                epoch, position = self._child_position(source, before[source])
                index = int(child.window_indices(epoch, np.array([position]))[0])
                item = child._window(index)
                item["source"] = np.array(source, dtype=np.int64)
                self._yielded += 1
                yield _as_output(item)
            step += 1

    def state_dict(self, received: int | None = None) -> dict[str, Any]:
        """The position as a JSON-serialisable dict; `received` as for
        TokenWindows.state_dict."""
        done = self._yielded if received is None else received
        if not _is_count(done):
            raise ValueError(f"received must be an integer >= 0, got {received!r}")
        step = self._start[0] + done
        counts = self._counts_at(step)
        children = []
        for i, child in enumerate(self.datasets):
            epoch, consumed = self._child_position(i, counts[i])
            children.append({**child.state_dict(), "epoch": epoch, "consumed": consumed})
        return {"kind": "Mixture", "seed": self.seed, "weights": self.weights, "step": step,
                "counts": counts, "datasets": children}

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Continues from `state`; ValueError when it was taken from a
        mixture of other datasets, weights or seed."""
        if not isinstance(state, dict) or state.get("kind") != "Mixture":
            raise ValueError("not a Mixture state")
        for key, mine in (("seed", self.seed), ("weights", self.weights)):
            if state.get(key) != mine:
                raise ValueError(f"state is for another mixture: its {key} is "
                                 f"{state.get(key)!r}, this mixture's is {mine!r}")
        step, counts, children = state.get("step"), state.get("counts"), state.get("datasets")
        if (not _is_count(step) or not isinstance(counts, list) or
                len(counts) != len(self.datasets) or not all(map(_is_count, counts)) or
                sum(counts) != step):
            raise ValueError("state has an invalid step or counts")
        if not isinstance(children, list) or len(children) != len(self.datasets):
            raise ValueError("state is for another mixture: it has "
                             f"{len(children) if isinstance(children, list) else 'no'} datasets, "
                             f"this mixture has {len(self.datasets)}")
        for child, child_state in zip(self.datasets, children):
            child.load_state_dict(child_state)
        self._begin_from(children, step, list(counts))
