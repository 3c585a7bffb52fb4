"""A manifest's figures as the page shows them: the text of every cell of the
table of queries and the key it sorts by, and the wordings of each query's
section. The templates put them into markup (and escape them)."""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple
from urllib.parse import quote

from tfidf_native.outputs import wording
from tfidf_native.outputs.wording import exact, sentence

# The table of queries: heading, how its cells sort, and a note shown on hover.
COLUMNS: tuple[tuple[str, str, str], ...] = (
    ("qid", "number", "the query's identifier (sorted by its place in the run)"),
    ("query", "text", "the query text; a link to its section"),
    ("known terms", "number", "query terms the corpus holds"),
    ("matching documents", "number", "documents scoring above zero"),
    ("boundary margin", "number", "the k-th score minus the (k+1)-th"),
    ("smallest gap in top k", "number", "the smallest gap between neighbours inside the top k"),
    ("largest tie chain", "number", "among the first 2k sorted scores"),
    ("largest tie clique", "number", "among the first 2k sorted scores"),
    ("boundary in a tie", "number", "the k-th score is within tau of one outside the top k"),
    ("top k changed", "number", "some policy or traversal gave another top k"),
    ("runs with other bits", "number", "runs whose scores differ in any bit from the reference"),
)
# The cells that the template writes itself: the number, the query and its known terms.
OWN_CELLS = 3


class Cell(NamedTuple):
    """A cell of the table of queries. One whose text is not its sort key
    carries the key in `data-sort` (exact; empty sorts last)."""

    shown: str
    sort_key: str | None = None  # None: sorted by its text
    flagged: bool = False  # shown as a flag ("yes")


def anchor(qid: object) -> str:
    """A query's identifier as a link to its section writes it (percent-encoded UTF-8; a
    character UTF-8 cannot carry as the backslash escape its id shows)."""
    carried = str(qid).encode("utf-8", "backslashreplace").decode("utf-8")
    return quote(carried, safe="")


def json_text(value: Any) -> str:
    """A value of a record in the provenance: a string as it is, anything else as JSON."""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def margin_text(margin: Mapping[str, Any], digits: bool) -> str:
    if not margin["defined"]:
        return wording.UNDEFINED
    if margin["value"] is None:  # a gap too wide for a float
        return "not finite"
    return wording.format_float(margin["value"]) if digits else exact(margin["value"])


def margin_sort(margin: Mapping[str, Any]) -> str:
    """The sort key of a margin: empty (sorted last) when undefined."""
    value = margin["value"]
    if not margin["defined"]:
        return ""
    return "Infinity" if value is None else repr(float(value))


def margin_cell(margin: Mapping[str, Any]) -> Cell:
    shown, key = margin_text(margin, digits=True), margin_sort(margin)
    return Cell(shown, None if key == shown else key)


def flag_cell(flag: bool) -> Cell:
    return Cell("yes" if flag else "no", str(int(flag)), flagged=flag)


def measure_names(manifest: Mapping[str, Any]) -> list[str] | None:
    """The measures of a manifest with relevance judgements; None for one without."""
    measures = (manifest.get("summary") or {}).get("measures")
    if measures is None:
        return None
    return list(measures["means"]) or list((manifest.get("arguments") or {}).get("measures")
                                           or [])


def columns(measures: Sequence[str] | None) -> tuple[tuple[str, str, str], ...]:
    """The columns of the table of queries: with judgements, one more per measure."""
    return COLUMNS + tuple(
        (measure, "number", f"{measure} of the reference run, its mean over the orders of "
                            "tied documents [worst, best]") for measure in measures or ())


def measure_cell(query: Mapping[str, Any], measure: str, reference: str) -> Cell:
    """A measure of the reference run: its expected value [worst, best], flagged where the
    order of tied documents changes it; sorted by the expected value."""
    values = (query.get("runs", {}).get(reference) or {}).get("measures")
    if "judged" not in query or not values or measure not in values:
        return Cell("—", "")
    v = values[measure]
    shown, flagged = wording.format_float(v["expected"]), wording.depends_on_tie_order(v)
    if flagged:
        shown += f" [{wording.format_float(v['min'])}, {wording.format_float(v['max'])}]"
    return Cell(shown, repr(float(v["expected"])), flagged=flagged)


def figure_cells(query: Mapping[str, Any], measures: Sequence[str] | None = None,
                 reference: str = "") -> list[Cell]:
    """The cells of a query's row after its known terms (and, with judgements, its measures
    in the reference run)."""
    judged = [measure_cell(query, measure, reference) for measure in measures or ()]
    if not wording.is_evaluated(query):
        return [Cell("—", "")] * (len(COLUMNS) - OWN_CELLS) + judged
    other = sum(1 for run in query["runs"].values() if run["docs_with_other_bits"] > 0)
    return [
        Cell(str(query["matching_documents"])),
        margin_cell(query["boundary_margin"]),
        margin_cell(query["min_adjacent_margin"]),
        Cell(str(query["largest_tie_chain"])),
        Cell(str(query["largest_tie_clique"])),
        flag_cell(query["boundary_in_tie"]),
        flag_cell(query["top_k_changed"]),
        Cell(f"{other} of {len(query['runs'])}", str(other)),
        *judged,
    ]


class Section(NamedTuple):
    """What a query's section says, apart from its number and query text."""

    flags: list[str]  # shown beside the query: "boundary in a tie", "top k changed"
    counts: str
    margins: str
    ties: str
    head: list[str]  # the first sorted scores, exactly; empty when the manifest has none
    chains: str  # the tie chains' positions for the script, "lo hi lo hi ..."
    top_k: list[tuple[str, str]]  # (score exactly, document name)
    runs: list[tuple[str, ...]]  # rows under wording.RUN_TABLE_HEADINGS
    judged: str | None  # with judgements: how many documents are judged, or that none are
    measures: list[tuple[str, ...]]  # rows under wording.MEASURE_HEADINGS


def section(query: Mapping[str, Any], k: int, tau: float, reference: str,
            judging: bool = False) -> Section | None:
    """The section of an evaluated query; None for a query without known terms."""
    if not wording.is_evaluated(query):
        return None
    b, a = query["boundary_margin"], query["min_adjacent_margin"]
    flags = [label for label, on in (("boundary in a tie", query["boundary_in_tie"]),
                                     ("top k changed", query["top_k_changed"])) if on]
    ties: Sequence[str | None] = (wording.tie_chains(query, tau), wording.tie_ball(query))
    return Section(
        flags=flags,
        counts=sentence(wording.counts(query["known_terms"], query["matching_documents"],
                                       reference)),
        margins=sentence(wording.margins(k, margin_text(b, digits=False), a["k_effective"],
                                         margin_text(a, digits=False))),
        ties=" ".join(sentence(words) for words in ties if words is not None),
        head=[exact(value) for value in query.get("sorted_head") or ()],
        chains=" ".join(f"{lo} {hi}" for lo, hi in query["tie_chains"]),
        top_k=[(exact(entry["score"]), entry["name"]) for entry in query["top_k"]],
        runs=[wording.run_table_cells(name, run) for name, run in query["runs"].items()],
        judged=None if not judging else sentence(
            wording.judged(query["judged"]) if "judged" in query else wording.NOT_JUDGED),
        measures=wording.measure_rows(query["runs"], varying_only=False)
        if "judged" in query else [])
