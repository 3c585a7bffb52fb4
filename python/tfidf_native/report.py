"""The report command's parts under their former names.

The report is built from `tfidf_native.corpus` (reading corpora and queries),
`tfidf_native.fitting` (the TF-IDF fit), `tfidf_native.evaluate` (queries
scored, ranked and measured), `tfidf_native.manifest` (typed results and the
run manifest), `tfidf_native.terminal` (terminal output) and
`tfidf_native.cli` (the command line); this module re-exports their names.
"""

from tfidf_native.corpus import DEFAULT_QUERIES, Corpus, default_corpus, load_corpus, load_queries
from tfidf_native.errors import ReportError
from tfidf_native.evaluate import (REFERENCE_RUN, Evaluator, Query, Settings, evaluate_all,
                                   repair_environment)
from tfidf_native.fitting import ATTRIBUTE_HELP, ATTRIBUTES, Model, fit_model, min_ranks
from tfidf_native.manifest import comparison_record, json_safe, margin_record, summarise
from tfidf_native.plot import plot_query
from tfidf_native.terminal import print_query, print_summary

__all__ = [
    "ATTRIBUTES", "ATTRIBUTE_HELP", "DEFAULT_QUERIES", "REFERENCE_RUN", "Corpus", "Evaluator",
    "Model", "Query", "ReportError", "Settings", "comparison_record", "default_corpus",
    "evaluate_all", "fit_model", "json_safe", "load_corpus", "load_queries", "margin_record",
    "min_ranks", "plot_query", "print_query", "print_summary", "repair_environment",
    "summarise",
]
