"""The README and the pages of docs/ say what the code does: every command's
help, every option table and every example is checked against the commands.

Conventions for writers (docs/index.md says the same):

- A ```python block runs. The blocks of one page (README.md or docs/*.md) run
  in order, in one namespace, in a temporary folder of the page's own, which
  starts with the inputs of docs/examples/ (docs.jsonl, q.txt).
- A ```console block runs each line that starts with ``$ `` in bash, in the
  page's folder, after the page's earlier blocks; ``tfidf-native`` and
  ``python`` are the package under test. A command ending in a backslash goes
  on to the next line.
- A command must exit 0, unless the next command is ``echo $?``, whose shown
  output is then the status expected.
- The lines shown under a command must appear in its output (standard output
  and standard error together) in the same order, with other lines allowed in
  between. Blank shown lines and shown lines containing ``...`` are not
  compared (``...`` alone marks output left out). A build's 12-digit hash, a
  time in seconds and a number of processes may differ.
- ```console no-run and ```python no-run blocks do not run (use them
  sparingly); their tfidf-native commands must still name only options the
  command has. ```text blocks are samples, never run. No other kind of
  block is allowed.
- A table whose first heading is ``option`` follows a line
  ``<!-- options: COMMAND -->``; together, a command's tables name exactly
  the options and arguments of its --help.

The README's module example is also checked line by line against the
plain-Python references, and type-checked with mypy against the stubs.
"""

from __future__ import annotations

import contextlib
import dataclasses
import importlib
import io
import os
import pathlib
import re
import runpy
import shlex
import shutil
import subprocess
import sys
import tomllib
import types

import numpy as np
import pytest

import _tfidf_native as native
from tfidf_native.twins import compare
from support import (SANITIZER_VARIABLES, flat, ref_boundary_margin, ref_chains, ref_sorted_desc,
                     reference_scores, unsanitized_environment)

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
EXAMPLES = DOCS / "examples"
PAGES = [README, *sorted(DOCS.glob("*.md"))]
COMMANDS = ("report", "fit", "compare", "diff", "html")


def page_id(page: pathlib.Path) -> str:
    return str(page.relative_to(ROOT)) if page.is_relative_to(ROOT) else page.name


# ---- reading the pages ----------------------------------------------------------

@dataclasses.dataclass
class Block:
    page: pathlib.Path
    line: int  # of the opening fence, counting from 1
    kind: str  # python, console or text
    runs: bool
    text: str

    def where(self) -> str:
        return f"{page_id(self.page)}:{self.line}"


FENCE = re.compile(r"^```(.*)$")


def blocks(page: pathlib.Path) -> list[Block]:
    found: list[Block] = []
    lines = page.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if opening is None:
            i += 1
            continue
        words = opening[1].split()
        end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
        assert end is not None, f"{page_id(page)}:{i + 1}: a block that is never closed"
        kind = words[0] if words else ""
        runs = words[1:] != ["no-run"]
        found.append(Block(page, i + 1, kind, runs, "\n".join(lines[i + 1:end])))
        assert kind in ("python", "console", "text") and words[1:] in ([], ["no-run"]) \
            and (runs or kind != "text"), \
            f"{found[-1].where()}: a block of kind {opening[1]!r}; use python, console, " \
            "text, or python/console no-run"
        i = end + 1
    return found


@dataclasses.dataclass
class Command:
    line: int
    text: str
    shown: list[str]


def commands(block: Block) -> list[Command]:
    """The ``$ `` lines of a console block, each with the output shown under it."""
    found: list[Command] = []
    continued = False
    for number, line in enumerate(block.text.split("\n"), start=block.line + 1):
        if continued:
            found[-1].text += "\n" + line
        elif line.startswith("$ "):
            found.append(Command(number, line[2:], []))
        else:
            assert found, f"{page_id(block.page)}:{number}: output before any command"
            found[-1].shown.append(line)
        continued = (continued or line.startswith("$ ")) and line.endswith("\\")
    return found


# What may differ between runs: a build's hash, a time in seconds, how many
# processes the machine gave.
VARIABLE = re.compile(r"(?<=build )[0-9a-f]{12}\b|\b\d+\.\d+ s\b|\b\d+ process\(es\)")
GENERIC = {"build": "[0-9a-f]{12}", "time": r"\d+\.\d+ s", "processes": r"\d+ process\(es\)"}


def line_pattern(shown: str) -> re.Pattern[str]:
    parts, last = [], 0
    for m in VARIABLE.finditer(shown):
        parts.append(re.escape(shown[last:m.start()]))
        text = m.group()
        parts.append(GENERIC["time"] if text.endswith(" s") else
                     GENERIC["processes"] if text.endswith(")") else GENERIC["build"])
        last = m.end()
    parts.append(re.escape(shown[last:]))
    return re.compile("".join(parts))


def compared(shown: list[str]) -> list[str]:
    return [line.rstrip() for line in shown if line.strip() and "..." not in line]


def missing_line(shown: list[str], output: str) -> str | None:
    """The first shown line that the output lacks, in order; None when all are there."""
    lines = [line.rstrip() for line in output.split("\n")]
    at = 0
    for expected in compared(shown):
        pattern = line_pattern(expected)
        found = next((i for i in range(at, len(lines)) if pattern.fullmatch(lines[i])), None)
        if found is None:
            return expected
        at = found + 1
    return None


# ---- the rules of examples, on made-up blocks ------------------------------------


@pytest.mark.parametrize("shown, output, missing", [
    (["a", "b"], "a\nx\nb\n", None),
    (["b", "a"], "a\nb\n", "a"),
    (["...", "b", "", "c ... d"], "b\n", None),
    (["build 0123456789ab; in 0.98 s with 2 process(es)"],
     "build fedcba987654; in 12.30 s with 1 process(es)", None),
    (["score 0.98"], "score 0.97", "score 0.98"),
    (["  indented"], "indented", "  indented"),
    (["trailing"], "trailing   ", None),
])
def test_shown_lines_are_found_in_order_where_only_variable_parts_differ(shown, output,
                                                                         missing):
    assert missing_line(shown, output) == missing


def test_console_blocks_split_into_commands_and_their_output(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("```console\n$ one \\\n  --two\nout\n$ echo $?\n0\n```\n"
                    "```console no-run\n$ long\n```\n```text\nsample\n```\n")
    found = blocks(page)
    assert [(b.kind, b.runs, b.line) for b in found] == [
        ("console", True, 1), ("console", False, 8), ("text", True, 11)]
    assert [(c.line, c.text, c.shown) for c in commands(found[0])] == [
        (2, "one \\\n  --two", ["out"]), (5, "echo $?", ["0"])]
    page.write_text("```sh\nls\n```\n")
    with pytest.raises(AssertionError, match="kind 'sh'"):
        blocks(page)


# ---- commands and their options ---------------------------------------------------


def env_with_shims(folder: pathlib.Path) -> dict[str, str]:
    """The environment of the examples: `tfidf-native` and `python` run the
    package under test with this interpreter (PYTHONPATH is inherited), and
    help is wrapped as on an 80-column terminal."""
    shims = folder / ".shims"
    shims.mkdir(exist_ok=True)
    sanitizer = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in os.environ.items()
                        if k in SANITIZER_VARIABLES)
    for name, line in (("tfidf-native", f'exec "{sys.executable}" -m tfidf_native "$@"'),
                       ("python", f'exec "{sys.executable}" "$@"')):
        (shims / name).write_text(f"#!/bin/sh\n{sanitizer}{line}\n")
        (shims / name).chmod(0o755)
    return {**unsanitized_environment(), "PATH": f"{shims}{os.pathsep}{os.environ['PATH']}", "COLUMNS": "80"}


def run_help(*words: str) -> str:
    result = subprocess.run([sys.executable, "-m", "tfidf_native", *words, "--help"],
                            capture_output=True, text=True, env={**os.environ, "COLUMNS": "80"},
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: tfidf-native"), result.stdout
    return result.stdout


def help_entries(text: str) -> set[str]:
    """The options (long names) and positional arguments that a help text lists."""
    names: set[str] = set()
    section = None
    for line in text.split("\n"):
        if line and not line.startswith(" "):
            section = line.rstrip(":")
            continue
        entry = re.match(r"  (\S.*?)(?:  |$)", line)
        if entry is None or section not in ("options", "positional arguments"):
            continue
        if section == "options":
            names.update(w.rstrip(",") for w in entry[1].split() if w.startswith("--"))
        else:
            names.add(entry[1].split()[0])
    return names - {"--help"}


@pytest.fixture(scope="module")
def helps() -> dict[str, set[str]]:
    return {command: help_entries(run_help(command)) for command in COMMANDS}


def test_the_command_lists_every_documented_command():
    text = run_help()
    listed = re.search(r"\{([a-z,]+)\}", text)
    assert listed is not None, text
    assert set(listed[1].split(",")) == set(COMMANDS)


def test_the_installed_command_name_points_at_the_command_line():
    # The console script is what a user types; `python -m` alone would not
    # notice it pointing at a module that no longer exists.
    with open(ROOT / "pyproject.toml", "rb") as f:
        target = tomllib.load(f)["project"]["scripts"]["tfidf-native"]
    module, function = target.split(":")
    main = getattr(importlib.import_module(module), function)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), \
            pytest.raises(SystemExit) as exit_:
        main(["--help"])
    assert exit_.value.code == 0 and "report" in out.getvalue()


OPTIONS_MARKER = re.compile(r"^<!-- options: ([a-z]+) -->$")


def option_tables() -> dict[str, set[str]]:
    """Per command, the options and arguments that the docs' option tables name."""
    named: dict[str, set[str]] = {}
    for page in PAGES:
        lines = page.read_text(encoding="utf-8").split("\n")
        for i, line in enumerate(lines):
            if not re.match(r"^\|\s*option\s*\|", line):
                continue
            marker = next((OPTIONS_MARKER.match(lines[j]) for j in range(i - 1, -1, -1)
                           if lines[j].strip()), None)
            assert marker, f"{page_id(page)}:{i + 1}: an option table without " \
                           "<!-- options: COMMAND --> before it"
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(row.split("|")[1])
            names = {span.split()[0] for cell in rows for span in re.findall(r"`([^`]+)`", cell)}
            named.setdefault(marker[1], set()).update(names)
    return named


def test_option_tables_name_exactly_the_options_of_each_command(helps):
    tables = option_tables()
    assert set(tables) == set(COMMANDS)
    for command in COMMANDS:
        assert tables[command] - helps[command] == set(), \
            f"documented for {command}, which does not have them"
        assert helps[command] - tables[command] == set(), \
            f"options of {command} that no option table names"


def invocations(command: str) -> list[tuple[str, list[str]]]:
    """Each tfidf-native command that a shell line runs, with its options."""
    try:
        words = shlex.split(command, comments=True)
    except ValueError:
        words = command.split()
    found = []
    for i, word in enumerate(words):
        start = None
        if word == "tfidf-native" or (word == "./run" and words[i + 1:i + 2] == ["report"]):
            start = i + 1
        elif words[i:i + 2] == ["-m", "tfidf_native"]:
            start = i + 2
        if start is None or start >= len(words) or words[start] not in COMMANDS:
            continue
        options = []
        for option in words[start + 1:]:
            if option in ("&&", "||", "|", ";"):
                break
            if option.startswith("--"):
                options.append(option.split("=")[0])
        found.append((words[start], options))
    return found


def all_blocks() -> list[Block]:
    return [b for page in PAGES for b in blocks(page)]


def test_every_example_names_only_options_its_command_has(helps):
    for block in all_blocks():
        if block.kind != "console":
            continue
        for command in commands(block):
            for name, options in invocations(command.text):
                unknown = set(options) - helps[name]
                assert not unknown, f"{block.where()}: {name} has no {sorted(unknown)}"


def test_every_page_is_listed_in_the_index_and_the_readme():
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    readme = README.read_text(encoding="utf-8")
    for page in DOCS.glob("*.md"):
        if page.name != "index.md":
            assert f"]({page.name})" in index, f"docs/index.md does not link {page.name}"
            assert f"](docs/{page.name})" in readme, f"README.md does not link {page.name}"
    assert "](docs/index.md)" in readme


# ---- running the examples ---------------------------------------------------------


def run_console(block: Block, folder: pathlib.Path, env: dict[str, str]) -> None:
    listed = commands(block)
    status = 0
    for i, command in enumerate(listed):
        following = listed[i + 1] if i + 1 < len(listed) else None
        expected = 0
        if following is not None and following.text.strip() == "echo $?":
            expected = int(compared(following.shown)[0])
        result = subprocess.run(["bash", "-c", f"(exit {status})\n{command.text}"], cwd=folder,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=300)
        where = f"{page_id(block.page)}:{command.line}: $ {command.text}"
        assert result.returncode == expected, \
            f"{where}\nexited {result.returncode}, not {expected}:\n{result.stdout}"
        missing = missing_line(command.shown, result.stdout)
        assert missing is None, f"{where}\nprinted no line {missing!r} (in order):\n{result.stdout}"
        status = result.returncode


def page_param(page: pathlib.Path) -> object:
    """A page whose examples judge runs runs trec_eval."""
    judges = any(block.runs and "qrels" in block.text for block in blocks(page))
    return pytest.param(page, marks=pytest.mark.trec_eval) if judges else page


@pytest.mark.parametrize("page", [page_param(page) for page in PAGES], ids=page_id)
def test_the_examples_of_each_page_run_as_shown(page, tmp_path, monkeypatch):
    folder = tmp_path / "work"
    shutil.copytree(EXAMPLES, folder)
    env = env_with_shims(tmp_path)
    monkeypatch.chdir(folder)
    namespace: dict[str, object] = {"__name__": "__main__"}
    for block in blocks(page):
        if not block.runs or block.kind == "text":
            continue
        if block.kind == "python":
            exec(compile(block.text, block.where(), "exec"), namespace)
        else:
            run_console(block, folder, env)


# ---- the README's module example, line by line ---------------------------------------

MODULE_EXAMPLE = "## The extension module from Python"


@pytest.fixture(scope="module")
def example(tmp_path_factory) -> pathlib.Path:
    text = README.read_text(encoding="utf-8")
    code = re.search(MODULE_EXAMPLE + r"\n\n```python\n(.*?)```", text, re.S).group(1)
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


def test_the_module_example_prints_what_the_references_give(example):
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected_lines()


def mypy(path: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           str(path)], capture_output=True, text=True, cwd=path.parent)


def test_the_module_example_type_checks(example):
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
    use.write_text("import tfidf_native as tn\n"
                   "from tfidf_native.twins import compare, reduce as twin\n"
                   "x: float = twin.dot([0], [1.0], [0], [2.0], 1, 0)\n"
                   "t: tuple[int, bool, float, float, int, float, int] = "
                   "compare.compare_top_k([1], [1], 1)\n"
                   "report: tn.Report = tn.evaluate(tn.load_fitted('f'), ['a'], k=3)\n"
                   "results: list[tn.QueryResult] = list(report)\n"
                   "margin: float = report.summary.queries + 0.5\n"
                   "fitted: tn.FittedCorpus = tn.fit([('a', 'b')], jobs=1)\n")
    result = mypy(use)
    assert result.returncode == 0, result.stdout


# ---- the benchmark table in docs/benchmarks.md --------------------------------------


def bench_module(name: str):
    """A module of bench/, which is no package: loaded from its file by runpy."""
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "bench" / f"{name}.py")))


docs_table = bench_module("docs_table")
START, END = docs_table.START, docs_table.END


@pytest.mark.parametrize("text, expected", [
    (f"before\n{START}\nold\nrows\n{END}\nafter\n", f"before\n{START}\nNEW\n{END}\nafter\n"),
    (f"{START}\n{END}", f"{START}\nNEW\n{END}"),
    (f"a\n\n  {START}  \nold\n{END}\n\nb", f"a\n\n  {START}  \nNEW\n{END}\n\nb"),
    ("no markers\n", "expected one"),
    (f"{START}\n{END}\n{START}\n{END}\n", "expected one"),
    (f"{END}\n{START}\n", "comes before"),
    (f"{START}\nno end\n", "expected one"),
])
def test_the_table_block_is_replaced_and_nothing_else(text, expected):
    if START in expected:
        assert docs_table.replace_block(text, "NEW") == expected
        # a second run leaves what the first wrote
        assert docs_table.replace_block(expected, "NEW") == expected
    else:
        with pytest.raises(ValueError, match=expected):
            docs_table.replace_block(text, "NEW")


BENCH_WORKLOAD = "reduce_sum naive, 16 values"


@pytest.fixture
def bench_run(monkeypatch):
    """bench/run.py's main, with docs/benchmarks.md swapped for a file of the
    test's (a run that wrote the real page would show as a change)."""
    run = bench_module("run")

    def main(page: pathlib.Path, *arguments: str) -> str:
        monkeypatch.setattr(run.docs_table, "DOCS", page)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            assert run.main(list(arguments)) == 0
        return out.getvalue()
    return main


def test_a_bench_run_writes_its_table_into_a_copy_of_the_benchmarks_page(tmp_path, bench_run):
    page = tmp_path / "benchmarks.md"
    original = (DOCS / "benchmarks.md").read_text(encoding="utf-8")
    page.write_text(original, encoding="utf-8")
    page.chmod(0o644)
    printed = bench_run(tmp_path / "unused.md", "--quick", "--only", BENCH_WORKLOAD,
                        "--docs", str(page)).split("\n")
    written = page.read_text(encoding="utf-8")
    assert page.stat().st_mode & 0o777 == 0o644  # a page others read stays readable to them
    head, rest = original.split(START + "\n")
    _, tail = rest.split(END)
    assert written.startswith(head + START + "\n") and written.endswith(END + tail)
    inside = written[len(head + START + "\n"):-len(END + tail)].split("\n")
    measured = next(line for line in inside if line.startswith("Measured "))
    assert re.match(r"Measured \d{4}-\d\d-\d\d \d\d:\d\d UTC by `./run bench --quick --only "
                    + re.escape(shlex.quote(BENCH_WORKLOAD)) + r" --docs .*`: _tfidf_native "
                    + re.escape(native.__version__) + " ", measured)
    assert re.search(r"load average (\d+\.\d\d|unknown) at the start, "
                     r"(\d+\.\d\d|unknown) at the end\.$", measured)
    table = [line for line in printed if line.startswith("|")]
    assert len(table) == 3 and BENCH_WORKLOAD in table[2]
    assert [line for line in inside if line.startswith("|")] == table
    assert [line for line in inside if line][-1] in ("1 of 1 workloads within their goal",
                                                     "0 of 1 workloads within their goal")


def test_a_partial_bench_run_leaves_the_page_alone(tmp_path, bench_run):
    page = tmp_path / "benchmarks.md"
    page.write_text(f"{START}\nkept\n{END}\n")
    bench_run(page, "--quick", "--only", BENCH_WORKLOAD)
    assert page.read_text() == f"{START}\nkept\n{END}\n"
