"""The report's TREC run files, one per policy and traversal (``DIR/exact-taat.run`` and so
on), tagged ``policy-traversal``: each query's documents in the ranker's order, to the run
depth, with their scores in `repr` form, which reads back to the same float64. Written query
by query as results come; each file replaces its target only when the report ends well."""

from __future__ import annotations

import os
from collections.abc import Sequence

from tfidf_native.errors import ReportError, shown
from tfidf_native.evaluation.results import EvaluatedQuery, QueryResult, Ranking, Summary
from tfidf_native.evaluation.runs import RUN_NAMES
from tfidf_native.files.atomic import AtomicFile
from tfidf_native.formats.trec import SUFFIX, check_names, check_tag, tag_of


def run_paths(folder: str) -> dict[str, str]:
    """The run file of each report run, by run."""
    return {run: os.path.join(folder, tag_of(run) + SUFFIX) for run in RUN_NAMES}


def checked_outputs(folder: str | None) -> dict[str, str]:
    """Refuses, before any work, a --runs folder that is not one or cannot be
    made or written; the run files to check as outputs (by a label for
    messages), where the folder exists already."""
    if folder is None or not check_folder(folder):
        return {}
    return {f"--runs ({tag_of(run)})": path for run, path in run_paths(folder).items()}


def check_folder(folder: str) -> bool:
    """Whether the folder exists; refuses one that cannot be made or written."""
    if os.path.isdir(folder):
        if not os.access(folder, os.W_OK | os.X_OK):
            raise ReportError(f"cannot write run files to {folder}: the folder is not writable")
        return True
    if os.path.lexists(folder):
        raise ReportError(f"cannot write run files to {folder}: not a folder")
    parent = os.path.dirname(os.path.abspath(folder))
    while not os.path.lexists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent):
        raise ReportError(f"cannot make the folder {folder}: {parent} is not a folder")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ReportError(f"cannot make the folder {folder}: {parent} is not writable")
    return False


class RunFilesSink:
    """The run files of one report, written query by query as results come, into `folder`
    (made if missing); each file replaces its target when the report is finished, and none is
    left behind otherwise. The documents are named by `names`, checked first, or, where the
    corpus's names are not at hand (on a cluster), by the names each ranking carries, checked
    as they come. Each run's tag is `prefix` and "policy-traversal"."""

    def __init__(self, folder: str, names: Sequence[str] | None, depth: int,
                 prefix: str = "") -> None:
        if names is not None:
            check_names(names)
        check_tag(prefix)
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as err:
            raise ReportError(f"cannot make the folder {folder}: {err.strerror}") from None
        self.folder, self.names, self.depth, self.prefix = folder, names, depth, prefix
        self.files: dict[str, AtomicFile] = {}
        try:
            for run, path in run_paths(folder).items():
                self.files[run] = AtomicFile(path)
        except BaseException:
            self.__exit__()
            raise

    def add(self, result: QueryResult) -> None:
        """One query's lines, in every run that ranked it. Runs with the same ranking and
        the same score bits (often half of them or more) share their lines but for the tag,
        formatted once: `repr` is the cost."""
        if not isinstance(result, EvaluatedQuery):
            return
        bodies: dict[bytes, list[str]] = {}
        for run, ranking in result.rankings.items():
            key = ranking.docs.tobytes() + ranking.scores.tobytes()
            body = bodies.get(key)
            if body is None:
                body = bodies[key] = self._lines(result.qid, ranking)
            if body:
                tag = self.prefix + tag_of(run) + "\n"
                self.files[run].write(tag.join(body) + tag)

    def _lines(self, qid: str, ranking: Ranking) -> list[str]:
        """A ranking's lines, without their tag."""
        names = ranking.names
        if names is None:
            assert self.names is not None
            names = [self.names[d] for d in ranking.docs.tolist()]
        else:
            check_names(names)
        return [f"{qid} Q0 {name} {rank} {score!r} " for rank, (name, score)
                in enumerate(zip(names, ranking.scores.tolist()), start=1)]

    def finish(self, summary: Summary) -> str:
        for file in self.files.values():
            file.commit()
        return written(self.folder, self.depth)

    def __enter__(self) -> RunFilesSink:
        return self

    def __exit__(self, *exc: object) -> None:
        for file in self.files.values():
            file.discard()  # a no-op once committed


def written(folder: str, depth: int) -> str:
    """What the report says once the run files are written."""
    return (f"run files written to {shown(folder)}: "
            f"{', '.join(tag_of(run) + SUFFIX for run in RUN_NAMES)}"
            f" (up to {depth} documents per query)")


