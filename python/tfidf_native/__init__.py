"""Companion package of the ``_tfidf_native`` extension.

``tfidf_native.twin`` holds pure-Python twins of the reduction policies and
sparse kernels, following the same order of IEEE operations, so that results
of the extension can be checked bit for bit.
"""

from _tfidf_native import __version__

__all__ = ["__version__"]
