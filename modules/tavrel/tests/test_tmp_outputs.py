import errno
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from tavrel._tmp_outputs import _not_utf8, finalize_pdal_out_tmp, pdal_out_tmp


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
