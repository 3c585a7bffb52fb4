"""The error the command line reports as a message, without a traceback."""

from __future__ import annotations


class ReportError(Exception):
    """A problem with the user's input, reported without a traceback."""
