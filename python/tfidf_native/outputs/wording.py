"""The wordings that the terminal and the page share.

Each function gives the words alone: lower-case, without a final stop. The
terminal prints them as they are on a line of their own; the page writes them
as sentences (`sentence`: the first letter capitalised, a full stop at the end).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any, Final, Literal

from tfidf_native.evaluation.results import MEASURE_VALUES

UNDEFINED: Final = "undefined"


def is_evaluated(query: Mapping[str, Any]) -> bool:
    """Whether a query's record holds every figure: one sharing no term with the corpus
    has no runs."""
    return "runs" in query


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


def counted(n: int, thing: str, things: str | None = None) -> str:
    """"1 query", "2 queries": a count and its noun."""
    return f"{n} {thing if n == 1 else things or thing + 's'}"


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
    chains = query["tie_chains"]
    # the last chain may go on past the head (its size is then at least the one shown)
    goes_on = bool(query.get("last_chain_goes_on")) and bool(chains)
    groups = [rank_span(lo, hi) + (" and beyond" if goes_on and i == len(chains) - 1 else "")
              for i, (lo, hi) in enumerate(chains)
              if hi - lo > 1 or goes_on and i == len(chains) - 1]
    largest = query["largest_tie_chain"]
    at_least = "at least " if goes_on and chains[-1][1] - chains[-1][0] >= largest else ""
    return (f"tie chains (tau={tau:g}) in the top {len(head)}: "
            f"{', '.join(groups) or 'none'}; largest chain "
            f"{at_least}{largest}, largest clique {query['largest_tie_clique']}, "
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


# ---- effectiveness measures ------------------------------------------------------------------

VALUES: Final = MEASURE_VALUES
MEASURE_HEADINGS: Final = ("measure", "runs", *VALUES)
NOT_JUDGED: Final = "no relevance judgements for this query"


def judged(counts: Mapping[str, int]) -> str:
    return f"judged: {counts['documents']} documents, {counts['relevant']} relevant"


def runs_label(names: list[str], every: list[str]) -> str:
    """Runs by name, a policy whose every traversal is among them by the policy alone."""
    if names == every:
        return "every run"
    policies: dict[str, list[str]] = {}
    for name in every:
        policies.setdefault(name.split("/")[0], []).append(name)
    label = []
    for policy, runs in policies.items():
        chosen = [name for name in runs if name in names]
        label += [policy] if chosen == runs else chosen
    return ", ".join(label)


def depends_on_tie_order(values: Mapping[str, Any]) -> bool:
    """Whether a measure's values (a record's) differ between the worst and the best order of
    its tied documents."""
    return bool(values["min"] != values["max"])


def value_cells(values: Mapping[str, Any]) -> tuple[str, ...]:
    """A measure's values under VALUES."""
    return tuple(format_float(values[value]) for value in VALUES)


def mean_cells(means: Mapping[str, Any]) -> tuple[str, ...]:
    """A measure's means: the queries they are taken over, the mean of each value (VALUES)
    and the queries whose value depends on the tie order."""
    return (str(means["queries"]), *value_cells(means),
            str(means["queries_depending_on_tie_order"]))


def measure_rows(runs: Mapping[str, Mapping[str, Any]], varying_only: bool
                 ) -> list[tuple[str, ...]]:
    """A query's measures under MEASURE_HEADINGS, one row for the runs that share their
    values; with `varying_only`, only the measures that depend on the tie order or differ
    between runs."""
    every = list(runs)
    measured = {name: run["measures"] for name, run in runs.items() if run.get("measures")}
    rows = []
    for measure in next(iter(measured.values()), {}):
        values = {run: tuple(measured[run][measure][v] for v in VALUES) for run in measured}
        varying = len(set(values.values())) > 1 or any(
            depends_on_tie_order(measured[run][measure]) for run in measured)
        if varying_only and not varying:
            continue
        for shared in dict.fromkeys(values.values()):
            runs_of = [run for run in every if values.get(run) == shared]
            rows.append((measure, runs_label(runs_of, every), *map(format_float, shared)))
    return rows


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

MEASURE_SUMMARY_HEADINGS: Final = ("measure", "runs", "queries", *VALUES, "tie-dependent")


def judged_count(judged_queries: int, without: list[str]) -> str:
    listed = ", ".join(without[:10]) + (", ..." if len(without) > 10 else "")
    return (f"queries judged: {judged_queries}"
            + (f" ({len(without)} without judgements: {listed})" if without else ""))


def measure_summary_rows(summary: Mapping[str, Any]) -> list[tuple[str, ...]]:
    """The means of each measure, one row for the runs that share them."""
    rows = []
    for measure, runs in summary["means"].items():
        every = list(runs)
        values = {run: mean_cells(m) for run, m in runs.items()}
        for shared in dict.fromkeys(values.values()):
            chosen = [run for run in every if values[run] == shared]
            rows.append((measure, runs_label(chosen, every), *shared))
    return rows


def differing_count(differing: Mapping[str, int]) -> str:
    return ("queries whose measure differs between runs: "
            + ", ".join(f"{measure} {count}" for measure, count in differing.items()))
