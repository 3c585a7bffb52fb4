"""The package type-checks under mypy --strict (the settings of pyproject.toml), so that every
annotation is checked against its use, and code that uses the package under --strict meets
no untyped function."""

from __future__ import annotations

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_package_type_checks_strictly():
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental"], cwd=ROOT,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
    assert "Success: no issues found" in done.stdout
