"""The types of the commands' option values: each checks its text and says what is wrong, so
that a bad value ends in a usage message."""

from __future__ import annotations

import argparse
import math
import re

from tfidf_native.corpus.attributes import ATTRIBUTES

# An integer option's value: ASCII digits (int() would also take other
# scripts' digits, and underscores).
INTEGER = re.compile(r"\s*([+-]?)0*([0-9]+)\s*", re.ASCII)


def positive_int(text: str) -> int:
    digits = INTEGER.fullmatch(text)
    if digits is None:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}")
    if digits[1] == "-" or len(digits[2]) > 10 or not 1 <= int(digits[2]) <= 2**31 - 1:
        raise argparse.ArgumentTypeError(f"must be between 1 and 2147483647: {text}")
    return int(digits[2])


def tolerance(text: str) -> float:
    try:
        if not text.isascii():  # float() would take other scripts' digits
            raise ValueError(text)
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value >= 0.0) or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0: {text}")
    return value + 0.0  # -0 is 0


class DefaultInt(int):
    """An option's default value, told apart from the same value given."""


class DefaultStr(str):
    """An option's default text, told apart from the same text given."""


def comma_list(text: str) -> list[str]:
    """The items of a comma-separated option; an empty item is refused."""
    items = [p.strip() for p in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"an empty item in {text!r}")
    return items


def priority_list(text: str) -> list[str]:
    names = comma_list(text)
    unknown = [p for p in names if p not in ATTRIBUTES]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown attribute {unknown[0]!r}; choose from {', '.join(ATTRIBUTES)}")
    if len(names) > 4:
        raise argparse.ArgumentTypeError("at most four attributes")
    repeated = [p for i, p in enumerate(names) if p in names[:i]]
    if repeated:
        raise argparse.ArgumentTypeError(f"{repeated[0]!r} is given twice")
    return names


def measure_list(text: str) -> list[str]:
    """Measures named as ir-measures names them, separated by commas or spaces."""
    from tfidf_native.evaluation.measures import parse_measures

    names = text.replace(",", " ").split()
    if not names:
        raise argparse.ArgumentTypeError("no measure named")
    try:
        return [m.name for m in parse_measures(names)]
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def query_text(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("an empty query")
    return text


def scheduler_address(text: str) -> str:
    from tfidf_native.cluster.connect import scheduler_address as check

    try:
        return check(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def png_path(text: str) -> str:
    if not text.lower().endswith(".png"):
        raise argparse.ArgumentTypeError(f"the plot is a PNG file; name it *.png: {text!r}")
    return text


def add_workers(parser: argparse.ArgumentParser, jobs: str, scheduler: str) -> None:
    """--jobs and --scheduler, which fit and report share, each with its help."""
    parser.add_argument("--jobs", type=positive_int, default=None, metavar="N", help=jobs)
    parser.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS|local:N",
                        help=scheduler)
