"""The README's Python example runs as written, and type-checks against the stubs."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _tfidf_native as native
from tfidf_native.twins import compare
from support import flat, ref_boundary_margin, ref_chains, ref_sorted_desc, reference_scores

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


@pytest.fixture(scope="module")
def example(tmp_path_factory) -> pathlib.Path:
    text = README.read_text()
    code = re.search(r"## Python usage\n\n```python\n(.*?)```", text, re.S).group(1)
    path = tmp_path_factory.mktemp("readme") / "example.py"
    path.write_text(code)
    return path


def expected_lines() -> list[str]:
    """What the example prints, line by line, from the plain-Python references
    (the example's corpus, query and orderings, as it gives them)."""
    indptr, indices, values = [0, 2, 3, 5], [0, 1, 1, 2, 3], [1.0, 1.0, 2.0, 0.5, 0.5]
    scores, _ = reference_scores(indptr, indices, values, native.REDUCTION["exact"],
                                 [0, 1], [1.0, 1.0])
    ordered = ref_sorted_desc(scores)
    value, defined, _ = ref_boundary_margin(ordered, 1)
    chains = np.array(flat(ref_chains(ordered, 1e-9)), dtype=np.int32)
    return ["[0.9999999999999999, 1.0, 0.9999999999999999, 1.0]",
            "[0 1 2] [0 1]",
            f"{chains} {value!r} {defined}",
            repr(compare.compare_top_k([0, 1, 2], [1, 0, 2], 2)),
            f"ok {native.build_info()['git_sha']}"]


def test_example_runs(example):
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected_lines()


def mypy(path: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           str(path)], capture_output=True, text=True, cwd=path.parent)


def test_example_type_checks(example):
    result = mypy(example)
    assert result.returncode == 0, result.stdout


def test_stubs_catch_misuse(tmp_path):
    # The stubs carry real signatures: a wrong result type is an error.
    bad = tmp_path / "bad.py"
    bad.write_text("import numpy as np\nimport _tfidf_native as tn\n"
                   "s: str = tn.reduce_sum(np.zeros(3), 0)\n")
    result = mypy(bad)
    assert result.returncode == 1
    assert 'expression has type "float", variable has type "str"' in result.stdout


def test_companion_package_type_checks(tmp_path):
    # The package is marked typed: code that uses it under --strict must not
    # meet untyped functions.
    use = tmp_path / "use.py"
    use.write_text("from tfidf_native.twins import compare, reduce as twin\n"
                   "from tfidf_native.corpus.queries import load_queries\n"
                   "x: float = twin.dot([0], [1.0], [0], [2.0], 1, 0)\n"
                   "t: tuple[int, bool, float, float, int, float, int] = "
                   "compare.compare_top_k([1], [1], 1)\n"
                   "q: list[str] = load_queries(['a'], None)\n")
    result = mypy(use)
    assert result.returncode == 0, result.stdout
