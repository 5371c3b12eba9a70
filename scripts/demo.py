"""The main job, end to end: builds a small byte-level BPE tokenizer.json,
loads it with quillmere_cpp and shows what it is."""
import json
import os
import sys

import quillmere_cpp

out_dir = os.path.join("build", "demo")
os.makedirs(out_dir, exist_ok=True)
path = os.path.join(out_dir, "tokenizer.json")

alphabet = [chr(c) for c in range(33, 127)] + [chr(c) for c in range(0x100, 0x144)]
vocab = {ch: i for i, ch in enumerate(alphabet)}
merges = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("i", "n"), ("Ġ", "a")]
for left, right in merges:
    vocab.setdefault(left + right, len(vocab))
doc = {
    "version": "1.0",
    "added_tokens": [{"id": len(vocab), "content": "<|endoftext|>", "special": True}],
    "pre_tokenizer": {"type": "ByteLevel"},
    "model": {"type": "BPE", "vocab": vocab, "merges": [f"{l} {r}" for l, r in merges]},
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False)

tok = quillmere_cpp.Tokenizer(path)
print(f"quillmere_cpp {quillmere_cpp.__version__}")
print(f"loaded {tok.tokenizer_path}: {tok.model_name}, {tok.vocab_size} tokens")
for token in ["Ġthe", "<|endoftext|>", "missing"]:
    print(f"  token_to_id({token!r}) = {tok.token_to_id(token)}")
sys.exit(0)
