"""tfidf-native: bit-reproducible TF-IDF evaluation with the ``_tfidf_native`` module.

The report as a library::

    import tfidf_native as tn

    corpus = tn.fit()                      # Python's help topics, fitted in memory
    report = tn.evaluate(corpus, ["context managers", ("q2", "yield expression")], k=5)
    for result in report:                  # one typed result per query, as it is ready
        print(result.qid, result.boundary_margin.value)
    print(report.summary.queries_with_changed_top_k)

`fit`, `load_fitted` and `evaluate` are the API that the command line (``tfidf-native``)
calls; `Report.to_manifest` gives the run manifest that ``report --json`` writes, figure for
figure. Importing the package loads none of scikit-learn, Dask, rich, matplotlib or Jinja2:
each is imported where it is used. The subpackages hold the rest, by role: `api` (the
functions above), `corpus` (reading and fitting corpora, the fitted store), `evaluation`
(the evaluation core, its results and the effectiveness measures), `formats` (TREC run
files, relevance judgements), `outputs` (terminal, manifest, page, run files, plot, each a
sink), `cluster` (Dask), `commands` (the command line), `files` (safe reading and atomic
writing), `twins` (plain-Python twins of the module's kernels).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from _tfidf_native import __version__

if TYPE_CHECKING:  # (the names are imported on first use: see __getattr__)
    from tfidf_native.api.corpora import fit, load_fitted
    from tfidf_native.api.report import Report, evaluate
    from tfidf_native.corpus.fitted import FittedCorpus
    from tfidf_native.corpus.queries import read_queries
    from tfidf_native.errors import ReportError
    from tfidf_native.evaluation.results import (Comparison, EvaluatedQuery, Judged, Margin,
                                                 MeasureMeans, MeasuresSummary,
                                                 MeasureValues, Provenance, QueryResult,
                                                 Ranking, Run, Summary)

__all__ = [
    "__version__", "fit", "load_fitted", "evaluate", "Report", "FittedCorpus", "read_queries",
    "ReportError", "QueryResult", "EvaluatedQuery", "Margin", "Comparison", "Run", "Ranking",
    "Summary", "Provenance", "MeasureValues", "Judged", "MeasuresSummary", "MeasureMeans",
]
# The module that defines each public name; imported on first use.
_PUBLIC = {
    "fit": "tfidf_native.api.corpora", "load_fitted": "tfidf_native.api.corpora",
    "evaluate": "tfidf_native.api.report", "Report": "tfidf_native.api.report",
    "FittedCorpus": "tfidf_native.corpus.fitted", "read_queries": "tfidf_native.corpus.queries",
    "ReportError": "tfidf_native.errors",
    **{name: "tfidf_native.evaluation.results" for name in __all__[8:]},
}


def __getattr__(name: str) -> Any:
    if name not in _PUBLIC:
        raise AttributeError(f"module 'tfidf_native' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(_PUBLIC[name]), name)
    globals()[name] = value
    return value
