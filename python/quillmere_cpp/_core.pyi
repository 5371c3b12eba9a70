"""Quillmere C++ bindings."""

import enum
from typing import Any, Callable, Iterable

__version__: str

class QuillmereError(RuntimeError):
    """A run (train, tokenize, count) failed; the message is the reason."""

class InputError(QuillmereError):
    """An input is missing, unreadable or not in a readable format."""

class TokenizerFileError(QuillmereError):
    """A tokenizer.json (or training template) does not load or lacks a needed token."""

class LimitError(QuillmereError):
    """A record, page, download or thread count is over its limit."""

class RegexLimitError(ValueError):
    """A Split or Replace pattern reached PCRE2's match or depth limit on a text."""

class TrainerKind(enum.IntEnum):
    """The kind of tokenizer model to train."""
    byte_bpe = 0
    bpe = 1
    wordpiece = 2
    unigram = 3

class TrainConfig:
    """Options of a training run. Every property is read-write and may be given
    to the constructor as a keyword (TrainConfig(vocab_size=1000, trainer=
    TrainerKind.bpe); an unknown keyword raises TypeError); repr() lists the
    fields that differ from the defaults. int properties are unsigned 64-bit
    (negative values raise TypeError). List properties can be changed in place
    (cfg.special_tokens.append("<x>")) or assigned."""

    def __init__(self, **fields: Any) -> None:
        """Every field may be given as a keyword; the others keep their
        defaults. No .env file is read here."""

    env_path: str
    """.env file of the command-line program; unused by train() (default ".env")."""
    data_glob: str
    """Local input path or glob pattern (default empty)."""
    data_list: str
    """Local path or URL of a list of inputs (default empty)."""
    input_entries: list[str]
    """Ignored by train(), which always takes its inputs argument instead."""
    text_field: str
    """JSON field holding a record's text (default "text")."""
    text_separator: str
    """How plain text inputs (.txt, .txt.gz, .txt.xz) are cut into documents: the texts
    between occurrences of this (default "": each file is one document)."""
    output_json: str
    """Where tokenizer.json is written (default "tokenizer.json")."""
    output_vocab: str
    """Where vocab.json is written (default "vocab.json")."""
    output_merges: str
    """Where merges.txt is written for BPE models (default "merges.txt")."""
    unk_token: str
    """Unknown token, added to the specials when missing (default "": the trainer's own,
    "<unk>" for BPE and Unigram, "[UNK]" for WordPiece, none for byte-level BPE)."""
    special_tokens: list[str]
    """Tokens placed first in the vocabulary (default ["<|endoftext|>"])."""
    trainer: TrainerKind
    """Model kind (default TrainerKind.byte_bpe)."""
    pre_tokenizer: str
    """How documents are cut into words, declared in the written file as applied (default
    "whitespace"): "whitespace", "gpt2", "cl100k", "o200k" (those encodings' split patterns) or
    "metaspace" (SentencePiece style; bpe and unigram only)."""
    template: str
    """Path of an existing tokenizer.json whose normalizer, pre-tokenizer, post-processor,
    decoder and added tokens are applied while counting and kept in the written file; only the
    model (the kind of `trainer`) is trained anew. Its added tokens become the special tokens
    (special_tokens is not used), and its model's unknown token is the default unk_token.
    Byte-level templates train with byte_bpe, the others with bpe, wordpiece or unigram
    (default "": none)."""
    vocab_size: int
    """Target vocabulary size, specials included (default 50000)."""
    min_freq: int
    """Words seen fewer times are dropped (default 2)."""
    min_pair_freq: int
    """Merging stops when the best pair is seen fewer times (default 2)."""
    chunk_files: int
    """Accepted and stored; unused (default 1)."""
    chunk_docs: int
    """Documents between periodic top-k reductions of a task's counts (default 20000)."""
    top_k: int
    """Words kept per reduction and per chunk (default 200000)."""
    max_chars_per_doc: int
    """Documents are cut to this many code points; 0 = no limit (default 0)."""
    threads: int
    """Counting threads; 0 = hardware concurrency (default 0). At most 4 per
    hardware thread and 1024: a larger count fails the run."""
    progress_interval_ms: int
    """Minimum time between progress lines (default 1000)."""
    max_memory_mb: int
    """Memory budget that derives the count and pair caps; 0 = none (default 0)."""
    pair_max_entries: int
    """Most distinct pairs tracked while merging; 0 = derived or unlimited (default 0)."""
    records_per_chunk: int
    """Records per counting task and chunk file (default 5000)."""
    queue_capacity: int
    """Counting task queue length; 0 = automatic (default 0)."""
    max_token_length: int
    """Longest Unigram piece in code points (default 16)."""
    unigram_em_iters: int
    """Unigram EM iterations (default 4)."""
    unigram_seed_multiplier: int
    """Unigram seed vocabulary size as a multiple of vocab_size (default 4)."""
    unigram_prune_ratio: float
    """Share of Unigram pieces kept per pruning round (default 0.75)."""
    wordpiece_continuing_prefix: str
    """WordPiece continuation prefix (default "##")."""
    prescan_records: bool
    """Count all records first for a stable total and ETA (default False)."""
    chunk_dir: str
    """Directory of count chunk files and the remote input cache (default "artifacts/bpe/chunks")."""
    resume: bool
    """Reuse matching chunk files of an earlier run (default True)."""
    write_vocab: bool
    """Also write vocab.json (default True)."""
    write_merges: bool
    """Also write merges.txt for BPE models (default True)."""
    max_record_mb: int
    """Longest record read, in MiB: a line, a .json file read whole, a Parquet
    value; a longer one fails the run naming the file and the line (or record
    number). Parquet pages may reach max(256 MiB, this). 0 = no limit (default 64)."""
    max_download_gb: int
    """Largest remote input downloaded, in GiB; a download without
    Content-Length or above this fails and leaves nothing in the cache.
    0 = no limit (default 64)."""

def train(config: TrainConfig, inputs: list[str] = ..., *, verbose: bool = True,
          progress: Callable[[str], Any] | None = None) -> dict[str, Any]:
    """Train a tokenizer with a copy of config whose input_entries are replaced
    by inputs (empty by default: the inputs then come from data_glob /
    data_list). Writes settings and progress to Python's sys.stderr (so
    notebooks and contextlib.redirect_stderr see them), or passes each piece
    of text to `progress` (lines ending in "\n", progress lines starting with
    "\r"); verbose=False writes nothing. The same holds for every run below.
    Releases the GIL. Returns the report {"docs", "unique_words", "chunks",
    "reused_chunks", "cut_docs", "vocab_size", "output_json", "output_vocab"
    and "output_merges" (None when not written), "seconds": {"count",
    "merge", "train"}}. A failed run raises QuillmereError (InputError,
    TokenizerFileError, LimitError by kind) with the reason as its message;
    anything thrown inside, out-of-memory included, raises RuntimeError with
    the native message."""

def train_from_iterator(config: TrainConfig, texts: Iterable[str], *, verbose: bool = True,
                        progress: Callable[[str], Any] | None = None) -> dict[str, Any]:
    """Train a tokenizer with config on the str items of any iterable (a
    generator, a `datasets` stream), in order: the same file as train() on a
    JSON Lines file holding the same texts (empty ones are skipped, as a file's
    are). Items are taken in batches of up to 256 texts or 1 MiB with the GIL
    held; everything else runs with it released, in memory bounded by the
    counting queue whatever the length of the iterable. Chunks are counted
    afresh on every call (config.resume does not apply to a stream). An error
    raised by the iterable is raised again once the run has stopped; a non-str
    item raises TypeError. Returns and raises otherwise as train() does."""

def count_chunks(config: TrainConfig, inputs: list[str], chunk_dir: str, *, verbose: bool = True,
                 progress: Callable[[str], Any] | None = None) -> dict[str, Any]:
    """The counting half of train: counts the words of inputs into count chunk
    files in chunk_dir (config.chunk_dir is ignored) and records the result in
    chunk_dir/chunks.done. With config.resume and a record of the same inputs
    and settings, returns at once without reading the inputs. Returns
    {"chunks": int, "docs": int, "reused": bool}. Releases the GIL. Raises
    QuillmereError (or a subclass) with the reason."""

def train_from_chunks(config: TrainConfig, chunk_dirs: list[str], *, verbose: bool = True,
                      progress: Callable[[str], Any] | None = None) -> None:
    """The training half of train: merges the chunks of every directory that
    count_chunks finished, in the order given, then trains and writes the
    outputs named by config. Counting consecutive parts of an input list with
    the same config and training on their directories in order writes the
    files train writes on the whole list, byte for byte. Releases the GIL.
    Raises QuillmereError (or a subclass) with the reason."""

def resolve_inputs(inputs: list[str] = ..., data_glob: str = ..., data_list: str = ...,
                   cache_dir: str = ...) -> list[dict[str, Any]]:
    """Resolves input entries (else a glob, else a list file or URL) into
    files in order, without duplicates, as train and tokenize do; remote
    inputs are downloaded into cache_dir (default "remote_inputs"). Each
    entry is {"source": str, "local_path": str, "size": int, "mtime": int
    (raw file-clock ticks), "is_remote": bool}. Raises RuntimeError with the
    reason."""

class AddedToken:
    """One added token of a tokenizer.json, read-only. Equal when content, id
    and special are."""

    @property
    def content(self) -> str:
        """The token's text."""

    @property
    def id(self) -> int:
        """The token's id."""

    @property
    def special(self) -> bool:
        """Whether the file marks it special (decode can skip it)."""

class Tokenizer:
    """A tokenizer loaded from a tokenizer.json file (BPE, WordPiece, Unigram or WordLevel).

    repr names the model, the vocabulary size and the stages the file
    declares: "Tokenizer(model=BPE, vocab_size=50257, normalizer=None,
    pre_tokenizer=ByteLevel, post_processor=TemplateProcessing,
    decoder=ByteLevel)"."""

    def __init__(self, tokenizer_path: str = ...) -> None:
        """Create an empty tokenizer, or load one from tokenizer_path.

        Raises RuntimeError when the file cannot be read or parsed, or names a
        component or option that is not implemented (the message names it,
        e.g. "unsupported model type: WordLevel")."""

    @staticmethod
    def from_file(path: str) -> "Tokenizer":
        """Tokenizer(path): load a tokenizer from a tokenizer.json file."""

    def get_vocab(self) -> dict[str, int]:
        """The vocabulary as a dict from token to id, added tokens included."""

    @property
    def added_tokens(self) -> list[AddedToken]:
        """The file's added tokens, in file order."""

    def load(self, tokenizer_path: str) -> None:
        """Replace the model with the one in tokenizer_path and empty the piece caches.

        Raises RuntimeError on failure; the previous model, path and caches stay."""

    @property
    def tokenizer_path(self) -> str:
        """Path of the last successful load, or an empty string."""

    @property
    def vocab_size(self) -> int:
        """Number of vocabulary entries, added tokens included."""

    @property
    def model_name(self) -> str:
        """'BPE', 'WordPiece', 'Unigram' or 'WordLevel'."""

    def token_to_id(self, token: str) -> int | None:
        """The id of token, or None when it is not in the vocabulary."""

    def id_to_token(self, id: int) -> str:
        """The token text of id, or an empty string when no token has that id."""

    def encode(self, text: str, bos_token: str = "", eos_token: str = "",
               reset_cache: bool = False, add_special_tokens: bool = False) -> list[int]:
        """Token ids of text, preceded by the id of bos_token and followed by the
        id of eos_token when those are given (RuntimeError when not in the
        vocabulary). With add_special_tokens, the special tokens of the file's
        post-processor (TemplateProcessing, BertProcessing, RobertaProcessing,
        ByteLevel, Sequence) go around the text's ids, inside bos/eos, as the
        format defines them for a single sequence. reset_cache empties the piece
        caches first. Releases the GIL.

        Each encoding thread keeps a piece cache of its own, of a fixed size
        (65,536 pieces); pieces that keep coming back stay in it, so memory
        does not grow with the number of distinct words seen."""

    def encode_batch(self, texts: list[str], bos_token: str = "", eos_token: str = "",
                     reset_cache: bool = False, add_special_tokens: bool = False,
                     num_threads: int = 0) -> list[list[int]]:
        """encode for every text, in order, on num_threads threads (0: every
        hardware thread), the GIL released; the ids are those of encode
        whatever the thread count. texts may also hold bytes (UTF-8)."""

    def encode_to_numpy(self, text: str, bos_token: str = "", eos_token: str = "",
                        reset_cache: bool = False, add_special_tokens: bool = False) -> Any:
        """The ids of encode as a one-dimensional numpy.uint32 array, without a
        Python int per id."""

    def encode_batch_to_numpy(self, texts: list[str], bos_token: str = "", eos_token: str = "",
                              reset_cache: bool = False, add_special_tokens: bool = False,
                              num_threads: int = 0) -> tuple[Any, Any]:
        """encode_batch as (ids, offsets): ids is one flat numpy.uint32 array of
        every text's ids, offsets a numpy.int64 array of len(texts) + 1 entries;
        the ids of texts[i] are ids[offsets[i]:offsets[i + 1]]."""

    def normalize(self, text: str) -> str:
        """text as the file's normalizer rewrites it (unchanged when the file
        declares none). Releases the GIL."""

    def pre_tokenize(self, text: str) -> list[str]:
        """The pieces the file's pre-tokenizer cuts text into, without
        normalizing it or looking for added tokens; byte-level pieces are
        spelled in the byte-level alphabet ("Ġworld"), as the format's own
        library shows them. Releases the GIL."""

    def decode(self, token_ids: list[int], skip_special_tokens: bool = False,
               clean_up_tokenization_spaces: bool = False) -> str:
        """Text of token_ids, through the file's decoder when it declares one
        (ByteLevel, WordPiece, Metaspace, ByteFallback, Fuse, Strip, Replace,
        BPEDecoder, CTC, Sequence), else by the built-in rules.
        skip_special_tokens drops the added tokens the file marks special (when
        it marks none: <unk>, <s>, </s>, <pad>, <cls> and <sep>);
        by default the text is the decoder's, as the home library gives it;
        clean_up_tokenization_spaces=True then collapses whitespace runs to one
        space and trims the ends. An id that names no token raises
        ValueError naming it ("token id out of range: 70000"); decoded bytes
        that are not valid UTF-8 raise UnicodeDecodeError."""

    def decode_batch(self, token_ids_batch: list[list[int]], skip_special_tokens: bool = False,
                     clean_up_tokenization_spaces: bool = False,
                     num_threads: int = 0) -> list[str]:
        """decode for every id list, in order, on num_threads threads (0: every
        hardware thread); ValueError on the first bad id in list order."""

    # The three methods below import torch when called (an ImportError when it
    # is not installed). dtype is one of "int64" (or "long"), "int32", "int16"
    # (or "short") and "uint8", in any letter case; any other name raises
    # RuntimeError("unsupported torch dtype: " + dtype). Whether the ids fit
    # the dtype is torch's decision, as for torch.tensor(ids, dtype=...).
    # Lengths, offsets and counts are always int64.

    def encode_to_torch(self, text: str, bos_token: str = "", eos_token: str = "",
                        dtype: str = "int64", reset_cache: bool = False,
                        add_special_tokens: bool = False) -> Any:
        """encode(text, bos_token, eos_token, reset_cache, add_special_tokens) as a one-dimensional
        torch tensor of dtype."""

    def encode_batch_to_torch(self, texts: list[str], bos_token: str = "", eos_token: str = "",
                              pad_id: int = 0, dtype: str = "int64",
                              reset_cache: bool = False,
                              add_special_tokens: bool = False,
                              num_threads: int = 0) -> dict[str, Any]:
        """encode_batch (on num_threads threads) as tensors: {"input_ids": batch size x L tensor of dtype,
        each row padded on the right with pad_id (may be negative) to the
        longest length L; "lengths": int64 tensor of the unpadded lengths, bos
        and eos included}. An empty batch gives an empty input_ids tensor."""

    def tokenize_inputs_to_torch(self, inputs: list[str], text_field: str = "text",
                                 min_chars: int = 1, max_chars: int = 0,
                                 bos_token: str = "", eos_token: str = "",
                                 dtype: str = "int64",
                                 reset_cache: bool = False,
                                 add_special_tokens: bool = False,
                                 num_threads: int = 0) -> dict[str, Any]:
        """Tokenize every record of every input into one flat tensor (encoded on
        num_threads threads, 0: every hardware thread; the result does not
        depend on the count).

        inputs are local paths, file:// URLs or http(s):// URLs, used as given
        (no glob, no list files; duplicates read once). Remote inputs are cached
        in <system temporary directory>/quillmere_cpp/remote_inputs, whose
        directories are created owner-only (0700); a cache directory owned by
        another user or writable by group or others is refused with
        RuntimeError. Records are the non-empty text_field values; those with
        fewer than min_chars code points are skipped, longer ones than
        max_chars (0: no limit) are cut to max_chars code points.

        Returns {"token_ids": tensor of dtype, "doc_offsets": int64 tensor with
        num_docs + 1 entries (document i is token_ids[doc_offsets[i]:
        doc_offsets[i + 1]]), "doc_lengths": int64 tensor, "num_docs": int,
        "num_skipped": int, "sources": list of the input each document came
        from, as named}. Raises RuntimeError when an input cannot be resolved
        or read. Releases the GIL while reading and encoding."""

class TokenizeArgs:
    """Options of a tokenize run. Every property is read-write and may be given
    to the constructor as a keyword (an unknown keyword raises TypeError);
    repr() lists the fields that differ from the defaults. int properties are
    unsigned 64-bit (negative values raise TypeError). input_entries can be
    changed in place or assigned."""

    def __init__(self, **fields: Any) -> None:
        """Every field may be given as a keyword; the others keep their
        defaults. No .env file is read here."""

    env_file: str
    """Path of the .env file read at the start of a run (default ".env")."""
    data_glob: str
    """Local input path or glob pattern; empty: DATA_PATH from .env."""
    data_list: str
    """Local path or URL of a list of inputs; empty: DATA_LIST or DATA_URL_LIST from .env."""
    input_entries: list[str]
    """Ignored by tokenize(), which always takes its inputs argument instead."""
    text_field: str
    """JSON field holding a record's text (default "text")."""
    text_separator: str
    """How plain text inputs (.txt, .txt.gz, .txt.xz) are cut into documents: the texts
    between occurrences of this (default "": each file is one document)."""
    tokenizer_path: str
    """The tokenizer.json to load (default "tokenizer.json")."""
    out_dir: str
    """Output root: shards/, cache/completed.list and meta.json (default "data/tokens")."""
    max_tokens_per_shard: int
    """Token ids per shard file (default 50000000); 0 makes the run fail."""
    encode_batch_size: int
    """Documents per batch when one file is encoded by several threads (default 256)."""
    min_chars: int
    """Documents with fewer code points are skipped (default 1)."""
    max_chars: int
    """Documents are cut to this many code points; 0 = no limit (default 0).
    Cuts are counted in the summary and in meta.json."""
    max_docs: int
    """Accepted and stored; unused (default 0)."""
    add_eos: bool
    """Append the end-of-sequence id after every document (default True)."""
    eos_token: str
    """End-of-sequence token; empty = none (default "<|endoftext|>")."""
    bos_token: str
    """Begin-of-sequence token; empty = none (default "")."""
    add_special_tokens: bool
    """Put the special tokens of the tokenizer's post-processor around each
    document, inside bos/eos (default False; "--add-special-tokens")."""
    progress_every: int
    """Accepted and stored; unused (default 10000)."""
    threads: int
    """Worker threads; 0 = hardware concurrency (default 0). At most 4 per
    hardware thread and 1024: a larger count fails the run."""
    cache_max_entries: int
    """Largest token-piece cache per worker; 0 = no cache (default 50000)."""
    max_memory_mb: int
    """Soft memory cap in MiB for per-file processing; 0 = unlimited (default 0)."""
    prescan_records: bool
    """Count all documents first for a stable total and ETA (default False)."""
    resume: bool
    """Reuse the completion list and shards of an earlier run (default True):
    recorded files are not read again and the ids of a file the earlier run
    did not finish are cut off. A run whose recorded inputs changed or went
    missing stops instead, leaving the output as it was."""
    max_record_mb: int
    """Longest record read, in MiB: a line, a .json file read whole, a Parquet
    value; a longer one fails the run naming the file and the line (or record
    number). Parquet pages may reach max(256 MiB, this). 0 = no limit (default 64)."""
    max_download_gb: int
    """Largest remote input downloaded, in GiB; a download without
    Content-Length or above this fails and leaves nothing in the cache.
    0 = no limit (default 64)."""
    output_format: str
    """How the shards are written: "shards" (flat id files, a document may
    run on into the next one) or "megatron" (each shard a Megatron-LM indexed
    dataset, train_NNNNNN.bin + train_NNNNNN.idx, one sequence per document,
    closed at the first document end at or after max_tokens_per_shard; needs
    add_eos or a bos_token; 4-byte ids are written as int32). Default "":
    OUTPUT_FORMAT from the .env file, else "shards". Part of the run
    signature: an output is not resumed in another format."""

def tokenize(args: TokenizeArgs, inputs: list[str] = ..., *, verbose: bool = True,
             progress: Callable[[str], Any] | None = None) -> dict[str, Any]:
    """Tokenize a corpus into token shards with meta.json, using a copy of args
    whose input_entries are replaced by inputs (empty by default: the inputs
    then come from data_glob / data_list / .env). Prints settings, progress and
    a summary on standard error. Files reach the shards in input order
    whatever args.threads is. Releases the GIL. Returns the report under
    meta.json's names ("num_docs", "num_skipped", "num_truncated_docs",
    "num_truncated_code_points", "num_bad_records", "total_tokens", "dtype")
    with "num_shards", "num_input_files", "reused_files", "seconds" and
    "meta_path". Lines of JSON Lines inputs that are not JSON objects are
    counted in "num_bad_records" and the first few named in the log. A failed
    run, also one whose inputs hold no text record at all, raises
    QuillmereError (InputError, TokenizerFileError, LimitError by kind) with
    the reason as its message."""

def tokenize_run_signature(args: TokenizeArgs) -> dict[str, str]:
    """The signature a tokenize run with args records in its completion list
    ("signature"): the tokenizer file's fingerprint ("tokenizer_fingerprint":
    path, size, modification time) and every setting that shapes the token
    stream. A run resumes an output only when the signature equals the
    output's recorded_run_signature. Loads the tokenizer;
    raises QuillmereError as tokenize does (a missing file, an end token the
    file lacks)."""

def recorded_run_signature(out_dir: str) -> str:
    """The signature the completion list of the tokenize output in out_dir was
    written under; an empty string when it has none."""
