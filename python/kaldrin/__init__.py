"""kaldrin: DDS publish/subscribe over RTPS 2.5 for Python, with a C++ core.

Every public name comes from the extension module `kaldrin._core`, in its
registration order: the 19 classes, the 11 state constants and __version__.
"""

from . import _core
from ._core import *  # noqa: F401,F403
from ._core import __version__  # noqa: F401

__all__ = list(_core.__all__)
