"""Training-loop datasets over token shards: quillmere_cpp.data.TokenWindows
and Mixture, through plain iteration and real torch DataLoaders."""

import json
import random
import string
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

import quillmere_cpp
from conftest import byte_level_bpe_json
from quillmere_cpp.data import Mixture, TokenShards, TokenWindows
from quillmere_cpp.windows import permute

EOS = "<|endoftext|>"
BOS = "<s>"
SEQ = 16


def random_texts(count, seed):
    """Documents of random letter words: no two windows of an output alike."""
    rng = random.Random(seed)
    words = lambda k: " ".join("".join(rng.choices(string.ascii_lowercase, k=rng.randint(1, 7)))
                               for _ in range(k))
    return [words(rng.randint(1, 12)) for _ in range(count)]


def tokenize(tmp, name, texts, **fields):
    tokenizer = tmp / "tokenizer.json"
    if not tokenizer.exists():
        doc = byte_level_bpe_json(["the", " the", "ing"], extra_tokens=[BOS, EOS])
        tokenizer.write_text(json.dumps(doc), encoding="utf-8")
    corpus = tmp / f"{name}.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts), encoding="utf-8")
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = str(tokenizer)
    args.out_dir = str(tmp / name)
    args.env_file = str(tmp / "no.env")
    args.max_tokens_per_shard = 500  # windows cross shards
    for key, value in fields.items():
        setattr(args, key, value)
    quillmere_cpp.tokenize(args, [str(corpus)], verbose=False)
    return tmp / name


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Tokenize outputs by document framing: an end id, only a begin id, neither;
    plus a second, smaller output with an end id."""
    tmp = tmp_path_factory.mktemp("windows")
    return {
        "eos": tokenize(tmp, "eos", random_texts(300, 1)),
        "bos": tokenize(tmp, "bos", random_texts(300, 2), add_eos=False, bos_token=BOS),
        "none": tokenize(tmp, "none", random_texts(300, 3), add_eos=False),
        "small": tokenize(tmp, "small", random_texts(60, 4)),
    }


def stream_of(out):
    shards = TokenShards(out)
    return shards[:].astype(np.int64)


def as_numpy(item):
    return {k: np.asarray(v) for k, v in item.items()}


def window_ids(ds):
    """Window index of each window's inputs, found by content."""
    lookup = {ds.window(i)["input_ids"].numpy().tobytes(): i for i in range(ds.num_windows)}
    assert len(lookup) == ds.num_windows  # the fixture's windows are all different
    return lookup


def loader_items(ds, workers, batch_size):
    """Every item of one loader iteration, unbatched, in the loader's order."""
    loader = DataLoader(ds, batch_size=batch_size, num_workers=workers)
    rows = []
    for batch in loader:
        rows.extend(batch["input_ids"].numpy())
    return rows


def batches(ds, workers, batch_size, limit=None):
    loader = DataLoader(ds, batch_size=batch_size, num_workers=workers)
    out = []
    for batch in loader:
        out.append({k: v.clone() for k, v in batch.items()})
        if limit is not None and len(out) == limit:
            break
    return out


def same_batches(a, b):
    return len(a) == len(b) and all(
        x.keys() == y.keys() and all(torch.equal(x[k], y[k]) for k in x) for x, y in zip(a, b))


# -- windows ------------------------------------------------------------------


@pytest.mark.parametrize("drop_last", [True, False])
def test_windows_tile_the_stream_with_shifted_labels(outputs, drop_last):
    stream = stream_of(outputs["eos"])
    ds = TokenWindows(outputs["eos"], SEQ, shuffle=False, drop_last=drop_last)
    pairs = len(stream) - 1
    assert pairs % SEQ  # the fixture leaves a short tail for drop_last to act on
    assert ds.num_windows == (pairs // SEQ if drop_last else pairs // SEQ + 1)
    items = [as_numpy(item) for item in ds]
    assert len(items) == ds.num_windows
    inputs = np.concatenate([it["input_ids"] for it in items])
    labels = np.concatenate([it["labels"] for it in items])
    for it in items:
        assert all(v.dtype == np.int64 and v.shape == (SEQ,) for v in it.values())
    covered = ds.num_windows * SEQ if drop_last else pairs
    np.testing.assert_array_equal(inputs[:covered], stream[:covered])
    np.testing.assert_array_equal(labels[:covered], stream[1:covered + 1])
    if not drop_last:
        tail = covered - (ds.num_windows - 1) * SEQ  # labels in the short window
        last = items[-1]
        np.testing.assert_array_equal(last["labels"][tail:], -100)
        eos = TokenShards(outputs["eos"]).eos_id
        np.testing.assert_array_equal(last["input_ids"][tail + 1:], eos)
        np.testing.assert_array_equal(last["input_ids"][:tail + 1], stream[-(tail + 1):])


def plain_positions(ids, reset_id, after):
    """Positions by the rule read literally, one id at a time."""
    out, pos = [], 0
    for t, token in enumerate(ids):
        if reset_id is not None and not after and token == reset_id and t > 0:
            pos = 0
        out.append(pos)
        pos += 1
        if reset_id is not None and after and token == reset_id:
            pos = 0
    return out


@pytest.mark.parametrize("name, framing", [("eos", "eos_id"), ("bos", "bos_id"), ("none", None)])
def test_position_ids_restart_at_document_boundaries(outputs, name, framing):
    shards = TokenShards(outputs[name])
    reset_id = getattr(shards, framing) if framing else None
    assert (shards.eos_id is None) == (name != "eos")
    ds = TokenWindows(shards, SEQ, shuffle=False, drop_last=False)
    restarts = 0
    for item in ds:
        ids = item["input_ids"].tolist()
        real = sum(1 for v in item["labels"].tolist() if v != -100) + 1
        expected = plain_positions(ids[:real], reset_id, after=framing == "eos_id")
        assert item["position_ids"].tolist()[:real] == expected
        restarts += expected.count(0) - 1
    assert (restarts > 0) == (framing is not None)


@pytest.mark.parametrize("world_size, workers, batch_size", [
    (1, 0, 1), (1, 2, 1), (1, 2, 3), (2, 0, 4), (2, 2, 4), (3, 2, 5)])
def test_ranks_and_workers_cover_every_window_once(outputs, world_size, workers, batch_size):
    lookup = window_ids(TokenWindows(outputs["eos"], SEQ))
    seen, counts = [], []
    for rank in range(world_size):
        ds = TokenWindows(outputs["eos"], SEQ, seed=5, rank=rank, world_size=world_size,
                          batch_size=batch_size)
        rows = loader_items(ds, workers, batch_size)
        counts.append(len(rows))
        seen.extend(lookup[r.tobytes()] for r in rows)
    n = len(lookup)
    assert counts == [n // world_size] * world_size
    assert len(set(seen)) == len(seen) == n - n % world_size


@pytest.mark.parametrize("workers, batch_size", [(0, 1), (2, 1), (2, 4)])
def test_loader_order_is_the_rank_order(outputs, workers, batch_size):
    """Whatever the workers, a loader hands out the rank's windows in the
    order one process iterating the dataset yields them."""
    alone = [it["input_ids"].numpy() for it in TokenWindows(outputs["eos"], SEQ, seed=3, rank=1,
                                                          world_size=2)]
    ds = TokenWindows(outputs["eos"], SEQ, seed=3, rank=1, world_size=2, batch_size=batch_size)
    rows = loader_items(ds, workers, batch_size)
    assert len(rows) == len(alone)
    assert all(np.array_equal(a, b) for a, b in zip(rows, alone))


WITHOUT_TORCH = """
import sys
sys.modules["torch"] = None  # import torch now fails
import numpy as np
from quillmere_cpp.data import TokenWindows
ds = TokenWindows(sys.argv[1], 16, seed=3)
items = list(ds)
assert TokenWindows.__bases__ == (object,) and len(items) == len(ds) > 0
assert all(isinstance(v, np.ndarray) and v.dtype == np.int64 for it in items for v in it.values())
print(len(items), int(items[0]["input_ids"][0]))
"""


def test_without_torch_items_are_numpy_arrays(outputs):
    run = subprocess.run([sys.executable, "-c", WITHOUT_TORCH, str(outputs["eos"])],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    first = next(iter(TokenWindows(outputs["eos"], SEQ, seed=3)))["input_ids"][0]
    assert run.stdout.split() == [str(len(TokenWindows(outputs["eos"], SEQ))), str(int(first))]


# -- order --------------------------------------------------------------------


def order(out, seed, epoch, shuffle=True):
    lookup = window_ids(TokenWindows(out, SEQ))
    ds = TokenWindows(out, SEQ, seed=seed, shuffle=shuffle)
    ds.set_epoch(epoch)
    return [lookup[it["input_ids"].numpy().tobytes()] for it in ds]


def test_shuffled_orders_follow_seed_and_epoch(outputs):
    out = outputs["eos"]
    base = order(out, 7, 0)
    n = len(base)
    assert sorted(base) == list(range(n))
    assert order(out, 7, 0) == base
    for other in (order(out, 7, 1), order(out, 8, 0)):
        assert sorted(other) == list(range(n)) and other != base
    assert order(out, 7, 4, shuffle=False) == list(range(n))


@pytest.mark.parametrize("n", [1, 2, 3, 1000, 2**20 + 3])
@pytest.mark.parametrize("key", [0, 12345])
def test_permutation_is_a_bijection(n, key):
    images = permute(np.arange(n), n, key)
    assert images.dtype == np.int64
    assert np.array_equal(np.sort(images), np.arange(n))
    assert np.array_equal(permute(np.arange(n)[::-1], n, key), images[::-1])
    if n >= 1000:  # a shuffle, not the identity or a rotation
        assert np.mean(images == np.arange(n)) < 0.01
        assert not np.array_equal(images, permute(np.arange(n), n, key + 1))


# -- state --------------------------------------------------------------------


def json_round_trip(state):
    return json.loads(json.dumps(state))


@pytest.mark.parametrize("world_size, workers, batch_size", [(1, 0, 4), (1, 2, 4), (2, 2, 3)])
@pytest.mark.parametrize("stop", ["start", "middle", "end"])
def test_resumed_loader_yields_the_remaining_batches(outputs, world_size, workers, batch_size,
                                                     stop):
    out = outputs["eos"]
    for rank in range(world_size):
        make = lambda: TokenWindows(out, SEQ, seed=11, rank=rank, world_size=world_size,
                                    batch_size=batch_size)
        whole = make()
        epoch0 = batches(whole, workers, batch_size)
        whole.set_epoch(1)
        epoch1 = batches(whole, workers, batch_size)
        k = {"start": 0, "middle": len(epoch0) // 2, "end": len(epoch0)}[stop]

        first = make()
        got = batches(first, workers, batch_size, k) if k else []
        # Workers iterate copies: the loop tells the state what it received.
        # Without workers the dataset counts what it yielded itself.
        received = sum(len(b["input_ids"]) for b in got)
        state = json_round_trip(first.state_dict(received=received) if workers
                                else first.state_dict())
        resumed = make()
        resumed.load_state_dict(state)
        resumed.set_epoch(state["epoch"])  # as a loop does at the top of each epoch
        rest = batches(resumed, workers, batch_size)
        expected = epoch0[k:] if stop != "end" else epoch1
        assert state["epoch"] == (1 if stop == "end" else 0)
        assert same_batches(rest, expected)


def test_in_process_iteration_moves_to_the_next_epoch(outputs):
    ds = TokenWindows(outputs["small"], SEQ, seed=2)
    first = [it["input_ids"] for it in ds]
    assert ds.state_dict()["epoch"] == 1 and ds.state_dict()["consumed"] == 0
    second = [it["input_ids"] for it in ds]
    again = TokenWindows(outputs["small"], SEQ, seed=2)
    again.set_epoch(1)
    assert all(torch.equal(a, b) for a, b in zip(second, [it["input_ids"] for it in again]))
    assert not all(torch.equal(a, b) for a, b in zip(first, second))


@pytest.mark.parametrize("change, key", [
    ({"seq_len": SEQ + 1}, "seq_len"),
    ({"seed": 1}, "seed"),
    ({"shuffle": False}, "shuffle"),
    ({"rank": 1, "world_size": 2}, "rank"),
    ({"drop_last": False}, "drop_last"),
    ({"out": "small"}, "total_ids"),
])
def test_state_of_another_dataset_is_refused(outputs, change, key):
    source = TokenWindows(outputs["eos"], SEQ)
    next(iter(source))
    state = json_round_trip(source.state_dict())
    settings = {"seq_len": SEQ, **change}
    out = outputs[settings.pop("out", "eos")]
    other = TokenWindows(out, settings.pop("seq_len"), **settings)
    with pytest.raises(ValueError, match=f"state is for another dataset: its {key}"):
        other.load_state_dict(state)


@pytest.mark.parametrize("state", [
    {"kind": "Mixture"},
    "epoch 0",
    {"consumed": 10**9},
    {"epoch": -1},
])
def test_malformed_states_are_refused(outputs, state):
    ds = TokenWindows(outputs["eos"], SEQ)
    if isinstance(state, dict) and "kind" not in state:
        state = {**ds.state_dict(), **state}
    with pytest.raises(ValueError):
        ds.load_state_dict(state)


# -- mixture ------------------------------------------------------------------


def mixture(outputs, weights, seed=0, batch_size=1):
    names = ["eos", "small", "bos"]
    return Mixture([(TokenWindows(outputs[names[i]], SEQ, seed=i), w)
                    for i, w in enumerate(weights)], seed=seed, batch_size=batch_size)


def take(iterable, n):
    it = iter(iterable)
    return [next(it) for _ in range(n)]


@pytest.mark.parametrize("weights", [(1, 1), (3, 1), (0.7, 0.2, 0.1)])
def test_mixture_draws_in_proportion_to_weights(outputs, weights):
    items = take(mixture(outputs, weights, seed=4), 4000)
    sources = np.array([int(it["source"]) for it in items])
    shares = np.bincount(sources, minlength=len(weights)) / len(sources)
    assert np.all(np.abs(shares - np.array(weights) / sum(weights)) < 0.02)
    again = take(mixture(outputs, weights, seed=4), 4000)
    assert all(torch.equal(a["input_ids"], b["input_ids"]) for a, b in zip(items, again))
    # The small output holds far fewer than its share: it ran through epochs.
    small = TokenWindows(outputs["small"], SEQ)
    assert np.sum(sources == 1) > 2 * len(small)


@pytest.mark.parametrize("workers, batch_size", [(0, 4), (2, 4)])
def test_mixture_state_round_trip(outputs, workers, batch_size):
    weights = (0.5, 0.3, 0.2)
    whole = batches(mixture(outputs, weights, batch_size=batch_size), workers, batch_size, 60)
    first = mixture(outputs, weights, batch_size=batch_size)
    k = 23
    got = batches(first, workers, batch_size, k)
    state = json_round_trip(first.state_dict(received=sum(len(b["source"]) for b in got)))
    resumed = mixture(outputs, weights, batch_size=batch_size)
    resumed.load_state_dict(state)
    assert same_batches(batches(resumed, workers, batch_size, 60 - k), whole[k:])
    with pytest.raises(ValueError, match="another mixture"):
        mixture(outputs, (0.3, 0.5, 0.2)).load_state_dict(state)
