# The quillmere_cpp package: the native extension quillmere_cpp._core,
# re-exported name for name (its __doc__ and __version__ included), with
# pure-Python modules beside it: quillmere_cpp.data (reading token shards)
# and quillmere_cpp.distributed (runs on Ray), imported on demand.

from quillmere_cpp import _core
from quillmere_cpp._core import *  # noqa: F401,F403

__doc__ = _core.__doc__
__version__ = _core.__version__


def _adopt_native_names():
    """The native classes and functions belong to this package, so help()
    and pydoc list them here (their docstrings come from _core.pyi at build
    time)."""
    for name in dir(_core):
        obj = getattr(_core, name)
        if name.startswith("_") or not callable(obj):
            continue
        try:
            obj.__module__ = __name__
        except (AttributeError, TypeError):
            pass


_adopt_native_names()
del _adopt_native_names
