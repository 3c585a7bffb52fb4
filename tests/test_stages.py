"""The stages of ./run test where one cannot run: in CI (TFIDF_STRICT=1) the
run fails, saying why; elsewhere the stage is skipped, and the end of the run
says so again. The stage functions of a copy of run are sourced and called
with their tools out of reach, and an apt-get that fails."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

FAILING_APT_GET = "#!/bin/sh\necho 'E: Unable to locate package' >&2\nexit 100\n"
# Gives up in the middle of the stage, after its check passed.
GIVING_UP_CROSS = """#!/bin/sh
[ "$1" = --check ] && exit 0
echo "aarch64 stage skipped: qemu-aarch64 cannot start here" >&2
exit 77
"""


def executable(path: pathlib.Path, text: str) -> None:
    path.write_text(text)
    path.chmod(0o755)


@pytest.fixture
def sandbox(tmp_path):
    """A copy of run and its tools in a folder of their own (the logs go to its
    build/), and a PATH of the few commands the stages use, as root, with an
    apt-get that fails; the cross tools are there only when a case asks."""
    shutil.copy(ROOT / "run", tmp_path / "run")
    shutil.copytree(ROOT / "tools", tmp_path / "tools")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "dirname", "mkdir", "tail"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    executable(bin_dir / "id", "#!/bin/sh\necho 0\n")
    executable(bin_dir / "apt-get", FAILING_APT_GET)
    return tmp_path


def give_cross_tools(sandbox):
    for tool in ("aarch64-linux-gnu-g++", "qemu-aarch64"):
        executable(sandbox / "bin" / tool, "#!/bin/sh\nexit 0\n")


def give_up_mid_stage(sandbox):
    give_cross_tools(sandbox)
    executable(sandbox / "tools" / "cross-aarch64", GIVING_UP_CROSS)


# stage, the function run calls, what the sandbox needs, settings, the reason.
CASES = [
    pytest.param("browser tests", "browser_stage", None, {},
                 "apt-get could not install chromium chromium-driver (log in build/apt-browser.log)",
                 id="browser install fails"),
    pytest.param("aarch64 stage", "aarch64_stage", None, {},
                 "apt-get could not install g++-aarch64-linux-gnu qemu-user "
                 "(log in build/apt-cross.log)", id="cross tools install fails"),
    pytest.param("aarch64 stage", "aarch64_stage", give_cross_tools, {}, "g++ not found",
                 id="cross stage check fails"),
    pytest.param("aarch64 stage", "aarch64_stage", give_up_mid_stage, {},
                 "tools/cross-aarch64 gave up (its reason is above)", id="cross stage exits 77"),
    pytest.param("sanitizer stage", "sanitizer_stage", None, {},
                 "no g++ with AddressSanitizer here", id="no sanitizer runtime"),
    pytest.param("SIMD level stage", "simd_level_stage", None, {"TFIDF_SIMD_LEVELS": "0"},
                 "TFIDF_SIMD_LEVELS=0", id="turned off"),
]


def run_stage(sandbox, stage_function, settings):
    # Chromium is looked for where the sandbox has none; the line after the
    # stage shows whether the run went on.
    script = (f'source "$1"; chromium=/nonexistent/chromium; {stage_function}; '
              'echo "after the stage" >&2; report_skipped_stages')
    environment = {"PATH": str(sandbox / "bin"), **settings}
    return subprocess.run([shutil.which("bash"), "-c", script, "-", str(sandbox / "run")],
                          env=environment, capture_output=True, text=True, timeout=60)


# Catches a skip that passes in CI: `exit 1` removed from cannot_run in run,
# `|| true` put back after the browser install, or the exit status 77 of
# tools/cross-aarch64 taken as success (each seen to fail these cases).
@pytest.mark.parametrize("strict", [True, False], ids=["strict", "at home"])
@pytest.mark.parametrize("stage, stage_function, prepare, settings, reason", CASES)
def test_a_stage_that_cannot_run(sandbox, strict, stage, stage_function, prepare, settings,
                                 reason):
    if prepare:
        prepare(sandbox)
    result = run_stage(sandbox, stage_function, {**settings, **({"TFIDF_STRICT": "1"} if strict else {})})
    lines = result.stderr.splitlines()
    if strict:
        assert result.returncode == 1, result.stderr
        assert f"error: the {stage} cannot run: {reason} (TFIDF_STRICT=1 fails the run instead " \
               "of skipping a stage)" in lines, result.stderr
        assert "after the stage" not in lines
    else:
        assert result.returncode == 0, result.stderr
        assert f"{stage} skipped: {reason}" in lines, result.stderr
        assert lines[-2:] == ["after the stage", f"note: the {stage} did not run: {reason}"]


# Catches the page tests skipping in CI (the strict hook in conftest.py
# removed: seen to fail).
# (A skip in a fixture's set-up turns into an error of that set-up.)
@pytest.mark.parametrize("strict, outcome", [(True, "1 error"), (False, "1 skipped")])
def test_a_page_test_without_its_browser_fails_only_in_ci(strict, outcome):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TFIDF_")}
    environment["TFIDF_BROWSER"] = "0"
    if strict:
        environment["TFIDF_STRICT"] = "1"
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfs",
         "tests/test_page.py::test_default_corpus_page"],
        cwd=ROOT, env=environment, capture_output=True, text=True, timeout=120)
    assert outcome in result.stdout, result.stdout
    assert result.returncode == (1 if strict else 0)
    reason = "browser tests skipped (TFIDF_BROWSER=0)"
    if strict:
        assert f"\n{reason} (TFIDF_STRICT=1 fails a test that cannot run)\n" in result.stdout
    else:
        assert reason in result.stdout
