import os

import pytest

from tavrel import _env
from tavrel._env import CHUNK_MAX, CHUNK_MIN, chunk_size, copc_threads, mem_status

GIB_KB = 1 << 20


@pytest.fixture
def meminfo(tmp_path, monkeypatch):
    """Points the memory figures at a file the test writes."""
    path = tmp_path / "meminfo"
    monkeypatch.setattr(_env, "MEMINFO_PATH", str(path))

    def write(avail_kb: int | None, limit_kb: int = 8 * GIB_KB, committed_kb: int = GIB_KB) -> None:
        lines = ["MemTotal:       16000000 kB", "MemFree:         1000000 kB"]
        if avail_kb is not None:
            lines.append(f"MemAvailable:   {avail_kb} kB")
        lines += ["HugePages_Total:       0", f"CommitLimit:    {limit_kb} kB", f"Committed_AS:   {committed_kb} kB"]
        path.write_text("\n".join(lines) + "\n")

    return write


@pytest.mark.parametrize(
    ("cpus", "expected"),
    [(1, 4), (4, 4), (5, 4), (6, 5), (16, 15), (None, 7)],
    ids=lambda v: str(v),
)
def test_copc_threads(monkeypatch, cpus, expected):
    monkeypatch.setattr(os, "cpu_count", lambda: cpus)
    assert copc_threads() == expected


class TestMemStatus:
    def test_available_memory_and_commit_headroom_in_bytes(self, meminfo):
        meminfo(3 * GIB_KB, limit_kb=10 * GIB_KB, committed_kb=4 * GIB_KB)
        assert mem_status() == (3 << 30, 6 << 30)

    def test_overcommitted_headroom_is_zero(self, meminfo):
        meminfo(GIB_KB, limit_kb=GIB_KB, committed_kb=2 * GIB_KB)
        assert mem_status() == (1 << 30, 0)

    def test_missing_available_figure(self, meminfo):
        meminfo(None)
        assert mem_status() is None

    def test_unreadable_file(self, tmp_path, monkeypatch):
        monkeypatch.setattr(_env, "MEMINFO_PATH", str(tmp_path / "absent"))
        assert mem_status() is None

    def test_garbled_file(self, tmp_path, monkeypatch):
        path = tmp_path / "meminfo"
        path.write_bytes(b"MemAvailable: \xff\xfe kB\n")
        monkeypatch.setattr(_env, "MEMINFO_PATH", str(path))
        assert mem_status() is None

    def test_this_machine(self):
        status = mem_status()
        assert status is not None and status[0] > 0 and status[1] >= 0


class TestChunkSize:
    @pytest.mark.parametrize(
        ("value", "expected"),
        [("0", 1), ("-5", 1), (" 7 ", 7), ("+12", 12), ("5000000", 5_000_000)],
        ids=["zero", "negative", "blanks", "sign", "above-max"],
    )
    def test_lv_chunk_integer_wins(self, monkeypatch, meminfo, value, expected):
        meminfo(GIB_KB)
        monkeypatch.setenv("LV_CHUNK", value)
        assert chunk_size() == expected

    @pytest.mark.parametrize("value", ["", "1.5", "abc"], ids=["empty", "fraction", "letters"])
    def test_lv_chunk_not_integer_falls_back_to_memory(self, monkeypatch, meminfo, value):
        meminfo(GIB_KB)
        monkeypatch.setenv("LV_CHUNK", value)
        assert chunk_size() == CHUNK_MIN

    @pytest.mark.parametrize(
        ("avail_kb", "expected"),
        [
            (3 * GIB_KB // 2 - 1, CHUNK_MIN),
            (3 * GIB_KB // 2, 2_000_000),
            (4 * GIB_KB - 1, 2_000_000),
            (4 * GIB_KB, CHUNK_MAX),
        ],
        ids=["below-1.5GiB", "1.5GiB", "below-4GiB", "4GiB"],
    )
    def test_memory_rule(self, monkeypatch, meminfo, avail_kb, expected):
        monkeypatch.delenv("LV_CHUNK", raising=False)
        meminfo(avail_kb)
        assert chunk_size() == expected

    def test_unknown_memory_gives_max(self, tmp_path, monkeypatch):
        monkeypatch.delenv("LV_CHUNK", raising=False)
        monkeypatch.setattr(_env, "MEMINFO_PATH", str(tmp_path / "absent"))
        assert chunk_size() == CHUNK_MAX
