"""The README's Python example runs as written, and type-checks against the stubs."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


@pytest.fixture(scope="module")
def example(tmp_path_factory) -> pathlib.Path:
    text = README.read_text()
    code = re.search(r"## Python usage\n\n```python\n(.*?)```", text, re.S).group(1)
    path = tmp_path_factory.mktemp("readme") / "example.py"
    path.write_text(code)
    return path


def test_example_runs(example):
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "[0.9999999999999999, 1.0, 0.9999999999999999, 1.0]"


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
    use.write_text("from tfidf_native import compare, report, twin\n"
                   "x: float = twin.dot([0], [1.0], [0], [2.0], 1, 0)\n"
                   "t: tuple[int, bool, float, float, int, float, int] = "
                   "compare.compare_top_k([1], [1], 1)\n"
                   "q: list[str] = report.load_queries(['a'], None)\n")
    result = mypy(use)
    assert result.returncode == 0, result.stdout
