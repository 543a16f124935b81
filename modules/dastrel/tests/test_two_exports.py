"""Two exports to one output: while an earlier export still writes (its caller gone), a later
one to the same name ends at once with a clear message, leaves the earlier one's temporary
alone, and the earlier one's output arrives whole."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import laspy

from corvath.tests.clouds import scene, write_copc
from dastrel.tests.exports import LAUNCHER, export

POINTS = 400_000


def test_a_later_export_to_the_same_output_is_refused_and_the_earlier_one_completes(tmp_path: Path) -> None:
    cloud = write_copc(tmp_path / "site.copc.laz", scene(POINTS, seed=4))
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"origin": [0, 0, 0], "groups": []}))
    out = tmp_path / "o.laz"
    # Small chunks keep the earlier export writing for a while; once its temporary is there it
    # is held stopped, so that the later one surely meets it running.
    earlier = subprocess.Popen([sys.executable, str(LAUNCHER), str(cloud), str(out), str(job), "laz"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "LV_CHUNK": "2000"})
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "o.laz.tmp").exists():
            assert earlier.poll() is None and time.monotonic() < deadline, "the earlier export never began writing"
            time.sleep(0.005)
        earlier.send_signal(signal.SIGSTOP)
        later = export(cloud, out, job, "laz")
        assert later == {"ok": False, "error": "エクスポート失敗: 別のエクスポートが「o.laz」を書き出している最中です。"
                                                   "終わってから、もう一度実行してください"}
        assert (tmp_path / "o.laz.tmp").exists() and not out.exists()
        earlier.send_signal(signal.SIGCONT)
        stdout, _ = earlier.communicate(timeout=120)
    finally:
        if earlier.poll() is None:
            earlier.kill()
            earlier.wait()
    assert json.loads(stdout.strip().splitlines()[-1])["kept"] == POINTS
    with laspy.open(out) as f:
        assert f.header.point_count == POINTS and len(f.read().points) == POINTS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["job.json", "o.laz", "o.laz.classes.json", "site.copc.laz"]
