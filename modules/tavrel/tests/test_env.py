import errno
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from tavrel import _env
from tavrel._env import (
    CHUNK_MAX,
    CHUNK_MIN,
    _not_utf8,
    chunk_size,
    copc_threads,
    finalize_pdal_out_tmp,
    mem_status,
    pdal_out_tmp,
)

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


@pytest.fixture
def scratch_tmpdir(tmp_path_factory, monkeypatch):
    """The system's temporary directory, as the module finds it, moved to a folder of the test's own."""
    root = tmp_path_factory.mktemp("systmp")
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


# A file name whose bytes are not UTF-8, as Python decodes it from the file system.
NOT_UTF8: str = os.fsdecode(b"\xff\xfe.laz")


@pytest.mark.parametrize(
    ("text", "expected"),
    [("", False), ("out/cloud.copc.laz", False), ("café.laz", False), ("点群/out.laz", False), (NOT_UTF8, True)],
    ids=["empty", "ascii", "accent", "japanese", "not_utf8"],
)
def test_not_utf8(text, expected):
    assert _not_utf8(text) is expected


class TestTemporaryOutput:
    # The program deletes <out>.tmp when it cancels a tool (no handler runs in a killed
    # one): every UTF-8 target, Japanese ones included, is staged there, never in /tmp.
    @pytest.mark.parametrize("name", ["out.laz", "出力.laz", "点群 データ/café.copc.laz"])
    def test_utf8_target_gets_sibling_tmp_and_replaces_old_file(self, tmp_path, scratch_tmpdir, name):
        target = tmp_path / name
        target.parent.mkdir(exist_ok=True)
        target.write_bytes(b"old")
        tmp = pdal_out_tmp(str(target))
        assert tmp == str(target) + ".tmp"
        Path(tmp).write_bytes(b"new")
        finalize_pdal_out_tmp(tmp, str(target))
        assert target.read_bytes() == b"new"
        assert sorted(p.name for p in target.parent.iterdir()) == [target.name]
        assert list(scratch_tmpdir.iterdir()) == []

    def test_bare_file_name(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        Path("out.laz").write_bytes(b"old")
        tmp = pdal_out_tmp("out.laz")
        assert tmp == "out.laz.tmp"
        Path(tmp).write_bytes(b"new")
        finalize_pdal_out_tmp(tmp, "out.laz")
        assert Path("out.laz").read_bytes() == b"new"
        assert not Path(tmp).exists()

    def test_not_utf8_target_goes_through_fresh_directory(self, tmp_path, scratch_tmpdir):
        target = tmp_path / NOT_UTF8
        target.write_bytes(b"old")
        tmp = Path(pdal_out_tmp(str(target)))
        assert tmp.name == "out.tmp"
        assert tmp.parent.parent == scratch_tmpdir and tmp.parent.name.startswith("zanith_")
        assert tmp.parent.is_dir() and not tmp.exists()
        assert Path(pdal_out_tmp(str(target))).parent != tmp.parent
        tmp.write_bytes(b"new")
        finalize_pdal_out_tmp(str(tmp), str(target))
        assert target.read_bytes() == b"new"
        assert not tmp.parent.exists()

    def test_temporary_directory_kept_when_not_empty(self, tmp_path, scratch_tmpdir):
        target = tmp_path / NOT_UTF8
        tmp = Path(pdal_out_tmp(str(target)))
        tmp.write_bytes(b"new")
        (tmp.parent / "leftover").write_bytes(b"x")
        finalize_pdal_out_tmp(str(tmp), str(target))
        assert target.read_bytes() == b"new"
        assert sorted(p.name for p in tmp.parent.iterdir()) == ["leftover"]

    @pytest.mark.skipif(
        not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(tempfile.gettempdir()).st_dev,
        reason="needs a second file system",
    )
    def test_move_to_another_file_system(self, tmp_path):
        src_dir = Path(tempfile.mkdtemp(prefix="zanith_", dir="/dev/shm"))
        try:
            target = tmp_path / "out.laz"
            target.write_bytes(b"old")
            tmp = src_dir / "out.tmp"
            tmp.write_bytes(b"new" * 1000)
            finalize_pdal_out_tmp(str(tmp), str(target))
            assert target.read_bytes() == b"new" * 1000
            assert not src_dir.exists()
            assert sorted(p.name for p in tmp_path.iterdir()) == ["out.laz"]
        finally:
            shutil.rmtree(src_dir, ignore_errors=True)

    @pytest.fixture
    def cross_device(self, monkeypatch):
        """Renames between different directories fail as between two file systems."""
        real_replace = os.replace

        def replace(src, dst):
            if os.path.dirname(os.fspath(src)) != os.path.dirname(os.fspath(dst)):
                raise OSError(errno.EXDEV, "Invalid cross-device link")
            real_replace(src, dst)

        monkeypatch.setattr(os, "replace", replace)

    def test_cross_device_move_copies_then_renames(self, tmp_path, scratch_tmpdir, cross_device):
        target = tmp_path / NOT_UTF8
        target.write_bytes(b"old")
        tmp = Path(pdal_out_tmp(str(target)))
        tmp.write_bytes(b"new")
        finalize_pdal_out_tmp(str(tmp), str(target))
        assert target.read_bytes() == b"new"
        assert not tmp.parent.exists()
        assert sorted(p.name for p in tmp_path.iterdir()) == [NOT_UTF8]

    def test_failed_cross_device_copy_keeps_old_target(self, tmp_path, scratch_tmpdir, cross_device, monkeypatch):
        def disk_full(src, dst):
            Path(dst).write_bytes(b"partial")
            raise OSError(errno.ENOSPC, "No space left on device")

        monkeypatch.setattr(shutil, "copyfile", disk_full)
        target = tmp_path / NOT_UTF8
        target.write_bytes(b"old")
        tmp = Path(pdal_out_tmp(str(target)))
        tmp.write_bytes(b"new")
        with pytest.raises(OSError) as err:
            finalize_pdal_out_tmp(str(tmp), str(target))
        assert err.value.errno == errno.ENOSPC
        assert target.read_bytes() == b"old"
        assert tmp.read_bytes() == b"new"
        assert sorted(p.name for p in tmp_path.iterdir()) == [NOT_UTF8]

    def test_missing_temporary_output_raises_and_keeps_target(self, tmp_path, scratch_tmpdir):
        target = tmp_path / NOT_UTF8
        target.write_bytes(b"old")
        tmp = pdal_out_tmp(str(target))
        with pytest.raises(FileNotFoundError):
            finalize_pdal_out_tmp(tmp, str(target))
        assert target.read_bytes() == b"old"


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
