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
