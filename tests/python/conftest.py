import json

import pytest


def bpe_tokenizer_json(vocab, merges=(), added=(), pre_tokenizer="ByteLevel", unk=None):
    model = {"type": "BPE", "dropout": None, "vocab": vocab, "merges": list(merges)}
    if unk is not None:
        model["unk_token"] = unk
    return {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": c, "special": True} for c, i in added],
        "pre_tokenizer": {"type": pre_tokenizer} if pre_tokenizer else None,
        "model": model,
    }


@pytest.fixture
def write_tokenizer(tmp_path):
    """Writes a tokenizer document (dict or raw text) and returns its path."""
    counter = [0]

    def write(doc, name=None):
        counter[0] += 1
        path = tmp_path / (name or f"tokenizer{counter[0]}.json")
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
        return str(path)

    return write
