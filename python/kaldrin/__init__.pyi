from ._core import *  # noqa: F401,F403
from ._core import __all__ as __all__, __version__ as __version__
