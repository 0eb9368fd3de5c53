"""The benchmark's short form runs to the end and leaves its results as JSON.

No timing is checked here: what the figures should be is the benchmark's
business, and a loaded machine must not fail a test.
"""

from __future__ import annotations

import json
import math
import subprocess
import sys

import pytest

from conftest import REPO, compiled_file

RUNNER = REPO / "bench" / "run.py"


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    if any(compiled_file(stem) is None for stem in ("because", "brevin", "tolland")):
        pytest.skip("the modules are not built (run ./dev build)")
    out = tmp_path_factory.mktemp("bench") / "quick.json"
    done = subprocess.run([sys.executable, str(RUNNER), "--quick", "--out", str(out)],
                          capture_output=True, text=True, timeout=300, check=False)
    return done, out


def test_quick_run_completes_and_writes_json(quick):
    done, out = quick
    assert done.returncode == 0, done.stdout + done.stderr
    result = json.loads(out.read_text())
    assert result["quick"] is True and result["callgrind"] is None
    families = {row["op"].split()[0] for row in result["rows"]}
    assert families == {"BecauseYouListened.run", "get_artist_mixes", "get_mix", "save_mix", "Mixes().run()",
                        "import"}
    for row in result["rows"]:
        for kind in ("compiled", "plain"):
            for key in ("min_ns", "median_ns"):
                assert math.isfinite(row[kind][key]) and row[kind][key] > 0, row
        assert row["ratio_min"] > 0 and row["ratio_median"] > 0, row
    # the table that was printed is the one that was written
    assert result["table"] in done.stdout
