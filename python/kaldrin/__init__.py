"""kaldrin: DDS publish/subscribe over RTPS 2.5 for Python, with a C++ core."""

from . import _core
from ._core import *  # noqa: F401,F403

__version__ = _core.__version__

__all__ = [name for name in dir(_core) if not name.startswith("_")] + ["__version__"]
