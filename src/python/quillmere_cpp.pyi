"""Quillmere C++ bindings."""

__version__: str

class Tokenizer:
    """A tokenizer loaded from a tokenizer.json file (BPE, WordPiece or Unigram)."""

    def __init__(self, tokenizer_path: str = ...) -> None:
        """Create an empty tokenizer, or load one from tokenizer_path.

        Raises RuntimeError when the file cannot be read or parsed."""

    def load(self, tokenizer_path: str) -> None:
        """Replace the model with the one in tokenizer_path and empty the cache.

        Raises RuntimeError on failure; the previous model, path and cache stay."""

    @property
    def tokenizer_path(self) -> str:
        """Path of the last successful load, or an empty string."""

    @property
    def vocab_size(self) -> int:
        """Number of vocabulary entries, added tokens included."""

    @property
    def model_name(self) -> str:
        """'BPE', 'WordPiece' or 'Unigram'."""

    def token_to_id(self, token: str) -> int | None:
        """The id of token, or None when it is not in the vocabulary."""

    def id_to_token(self, id: int) -> str:
        """The token text of id, or an empty string when no token has that id."""

    def encode(self, text: str, bos_token: str = "", eos_token: str = "",
               reset_cache: bool = False) -> list[int]:
        """Token ids of text, preceded by the id of bos_token and followed by the
        id of eos_token when those are given (RuntimeError when not in the
        vocabulary). reset_cache empties the piece cache first. Releases the GIL."""

    def encode_batch(self, texts: list[str], bos_token: str = "", eos_token: str = "",
                     reset_cache: bool = False) -> list[list[int]]:
        """encode for every text, in order, sharing one piece cache."""

    def decode(self, token_ids: list[int], skip_special_tokens: bool = False,
               clean_up_tokenization_spaces: bool = True) -> str:
        """Text of token_ids. skip_special_tokens drops <unk>, <s>, </s>, <pad>,
        <cls> and <sep>; clean_up_tokenization_spaces collapses whitespace runs
        to one space and trims the ends. Raises UnicodeDecodeError when the
        decoded bytes are not valid UTF-8."""

    def decode_batch(self, token_ids_batch: list[list[int]], skip_special_tokens: bool = False,
                     clean_up_tokenization_spaces: bool = True) -> list[str]:
        """decode for every id list, in order."""
