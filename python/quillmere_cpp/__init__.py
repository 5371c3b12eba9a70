# The quillmere_cpp package: the native extension quillmere_cpp._core,
# re-exported name for name (its __doc__ and __version__ included), with
# pure-Python modules beside it: quillmere_cpp.data (reading token shards)
# and quillmere_cpp.distributed (runs on Ray), imported on demand.

from quillmere_cpp import _core
from quillmere_cpp._core import *  # noqa: F401,F403

__doc__ = _core.__doc__
__version__ = _core.__version__
