"""The wordings that the terminal and the page share.

Each function gives the words alone: lower-case, without a final stop. The
terminal prints them as they are on a line of their own; the page writes them
as sentences (`sentence`: the first letter capitalised, a full stop at the end).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any, Final, Literal

UNDEFINED: Final = "undefined"


def format_float(value: float | None) -> str:
    """Six significant digits; None (a figure written to JSON as null) or NaN
    is "undefined"."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return UNDEFINED
    return f"{value:.6g}"


def exact(value: float | None) -> str:
    """A float as the shortest text that reads back as the same binary64;
    None is an infinity written to JSON as null."""
    return "not finite" if value is None else repr(float(value))


def rank_span(lo: int, hi: int) -> str:
    """Sorted positions [lo, hi) as the ranks they hold, counted from 1."""
    return f"rank {hi}" if hi - lo == 1 else f"ranks {lo + 1}-{hi}"


def sentence(words: str) -> str:
    """Words as the page writes them: the first letter capitalised (the rest
    kept as it is), a full stop at the end."""
    return words[:1].upper() + words[1:] + "."


# ---- a query's figures ------------------------------------------------------------------


def counts(known_terms: int, matching_documents: int, reference: str) -> str:
    return (f"{known_terms} known terms, {matching_documents} matching documents; "
            f"reference run {reference}")


def margins(k: int, boundary: str, depth: int, adjacent: str) -> str:
    """The boundary margin and the smallest gap inside the top `depth`, each
    as the caller writes it (to six digits on the terminal, exactly on the page)."""
    return f"boundary margin at k={k}: {boundary}; smallest gap inside the top {depth}: {adjacent}"


def tie_chains(query: Mapping[str, Any], tau: float) -> str:
    """The tie chains among a query's first sorted scores, and their sizes."""
    head = query.get("sorted_head", [])
    groups = [(lo, hi) for lo, hi in query["tie_chains"] if hi - lo > 1]
    return (f"tie chains (tau={tau:g}) in the top {len(head)}: "
            f"{', '.join(rank_span(lo, hi) for lo, hi in groups) or 'none'}; largest chain "
            f"{query['largest_tie_chain']}, largest clique {query['largest_tie_clique']}, "
            f"inflation {format_float(query['chain_inflation_ratio'])}")


def tie_ball(query: Mapping[str, Any]) -> str | None:
    """The scores within tau of the k-th; None when the query has no k-th score."""
    ball = query["tie_ball_at_k"]
    if ball is None:
        return None
    lo, hi = ball
    rank = query["boundary_margin"]["k_effective"]
    if hi - lo == 1:
        return f"no other score lies within tau of rank {rank}"
    note = " (the boundary lies in a tie)" if query["boundary_in_tie"] else ""
    return f"scores within tau of rank {rank}: {rank_span(lo, hi)}{note}"


# ---- every run against the reference -----------------------------------------------------

RUN_TABLE_HEADINGS: Final = ("run", "other bits", "sets differ", "fks", "kendall", "jaccard",
                             "swapped")


def run_table_cells(name: str, run: Mapping[str, Any]) -> tuple[str, ...]:
    """A run's row under RUN_TABLE_HEADINGS; a run with scores that are not
    all finite was not ranked, and has no comparison."""
    cells = (name, str(run["docs_with_other_bits"]))
    comparison = run.get("comparison")
    if comparison is None:
        return (*cells, "non-finite scores", "", "", "", "")
    return (*cells, "yes" if comparison["sets_differ"] else "no",
            format_float(comparison["fks"]), format_float(comparison["kendall_intersection"]),
            format_float(comparison["jaccard"]), str(comparison["swapped"]))


# ---- the summary --------------------------------------------------------------------------

QUERIES: Final = "queries"
NO_GROUP: Final = "none"  # no query has a tie chain or clique to name


def query_count(queries: int, without_known_terms: int) -> str:
    return f"{queries} ({without_known_terms} without known terms)"


CountKey = Literal["queries_with_changed_top_k", "queries_with_boundary_in_tie"]
MarginKey = Literal["smallest_boundary_margin", "smallest_adjacent_margin"]
GroupKey = Literal["largest_tie_chain", "largest_tie_clique"]

# The summary's counts of queries: the field, the page's label (beside the
# figure, under the heading of the summary) and the terminal's (which says
# whose count it is, on a line of its own).
SUMMARY_COUNTS: Final[tuple[tuple[CountKey, str, str], ...]] = (
    ("queries_with_changed_top_k", "top k changed between policies or traversals",
     "queries whose top k changed between policies or traversals"),
    ("queries_with_boundary_in_tie", "k-th score within tau of a score outside the top k",
     "queries whose k-th score is within tau of a score outside the top k"),
)
# The smallest margins and the largest ties over all queries, by their label.
SUMMARY_MARGINS: Final[tuple[tuple[str, MarginKey], ...]] = (
    ("smallest boundary margin", "smallest_boundary_margin"),
    ("smallest gap inside a top k", "smallest_adjacent_margin"),
)
SUMMARY_GROUPS: Final[tuple[tuple[str, GroupKey], ...]] = (
    ("largest tie chain", "largest_tie_chain"),
    ("largest tie clique", "largest_tie_clique"),
)
