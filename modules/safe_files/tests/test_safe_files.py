"""Inputs that are not regular files are refused without blocking; outputs appear whole or not
at all, whatever was left or planted at the temporary's name."""
from __future__ import annotations

import os
import stat
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

import safe_files


def _regular(tmp: Path) -> Path:
    (tmp / "file").write_bytes(b"data")
    return tmp / "file"


def _folder(tmp: Path) -> Path:
    (tmp / "folder").mkdir()
    return tmp / "folder"


def _fifo(tmp: Path) -> Path:
    os.mkfifo(tmp / "fifo")  # no writer: a blocking open would wait for ever
    return tmp / "fifo"


def _device(tmp: Path) -> Path:
    return Path("/dev/null")


def _link_to(make):
    def link(tmp: Path) -> Path:
        os.symlink(make(tmp), tmp / "link")
        return tmp / "link"
    return link


def _dangling(tmp: Path) -> Path:
    os.symlink(tmp / "gone", tmp / "link")
    return tmp / "link"


INPUTS = [
    pytest.param(_regular, None, id="regular"),
    pytest.param(_folder, safe_files.NotRegularFile, id="folder"),
    pytest.param(_fifo, safe_files.NotRegularFile, id="fifo"),
    pytest.param(_device, safe_files.NotRegularFile, id="device"),
    pytest.param(_link_to(_regular), None, id="link-to-regular"),
    pytest.param(_link_to(_folder), safe_files.NotRegularFile, id="link-to-folder"),
    pytest.param(_link_to(_fifo), safe_files.NotRegularFile, id="link-to-fifo"),
    pytest.param(_link_to(_device), safe_files.NotRegularFile, id="link-to-device"),
    pytest.param(_dangling, FileNotFoundError, id="dangling-link"),
    pytest.param(lambda tmp: tmp / "missing", FileNotFoundError, id="missing"),
]


@pytest.mark.parametrize("make, refusal", INPUTS)
def test_inputs(tmp_path: Path, make, refusal) -> None:
    path = str(make(tmp_path))
    if refusal is None:
        with safe_files.open_regular(path) as f:
            assert f.read() == b"data"
        safe_files.require_regular(path)
        return
    for check in (safe_files.open_regular, safe_files.require_regular):
        with pytest.raises(refusal):
            check(path)


NO_SPACE = OSError(28, "No space left on device")


def _by_file(path: Path, data: bytes, tmp: str | None, fail: bool = False) -> None:
    with safe_files.replacing(str(path), tmp) as f:
        f.write(data)
        if fail:
            raise NO_SPACE


def _by_name(path: Path, data: bytes, tmp: str | None, fail: bool = False) -> None:
    with safe_files.replacing_by_name(str(path), tmp) as name:
        with open(name, "r+b") as f:  # the way a library opening by name writes
            f.write(data)
        if fail:
            raise NO_SPACE


WRITERS = [pytest.param(_by_file, id="file"), pytest.param(_by_name, id="by-name")]
TMP_NAMES = [pytest.param(None, id="hidden-sibling"), pytest.param("out.tmp", id="fixed-name")]


def _leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name not in ("out", "victim"))


@pytest.mark.parametrize("tmp_name", TMP_NAMES)
@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("planted", ["none", "stale-file", "link"])
def test_output_replaced_whole(tmp_path: Path, write, tmp_name: str | None, planted: str) -> None:
    out = tmp_path / "out"
    out.write_bytes(b"old")
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    tmp = str(tmp_path / tmp_name) if tmp_name else None
    if tmp and planted == "stale-file":
        Path(tmp).write_bytes(b"stale from a killed run")
    elif tmp and planted == "link":
        os.symlink(victim, tmp)
    write(out, b"new", tmp)
    assert out.read_bytes() == b"new"
    assert victim.read_bytes() == b"keep"
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize("tmp_name", TMP_NAMES)
@pytest.mark.parametrize("write", WRITERS)
def test_failure_mid_write_keeps_the_old_file(tmp_path: Path, write, tmp_name: str | None) -> None:
    out = tmp_path / "out"
    out.write_bytes(b"old")
    with pytest.raises(OSError, match="No space"):
        write(out, b"new", str(tmp_path / tmp_name) if tmp_name else None, fail=True)
    assert out.read_bytes() == b"old"
    assert _leftovers(tmp_path) == []


def test_failed_rename_keeps_the_old_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    out = tmp_path / "out"
    out.write_bytes(b"old")

    def fail(*_):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "replace", fail)
    with pytest.raises(OSError, match="Input/output"):
        _by_file(out, b"new", None)
    assert out.read_bytes() == b"old"
    assert _leftovers(tmp_path) == []


def test_missing_folder_leaves_nothing(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        _by_file(tmp_path / "missing" / "out", b"new", None)
    assert list(tmp_path.iterdir()) == []


def test_claim_takes_the_name_afresh(tmp_path: Path) -> None:
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    os.symlink(victim, tmp_path / "out.tmp")
    assert safe_files.claim(str(tmp_path / "out.tmp")) == str(tmp_path / "out.tmp")
    assert not os.path.islink(tmp_path / "out.tmp") and (tmp_path / "out.tmp").read_bytes() == b""
    assert victim.read_bytes() == b"keep"
    safe_files.release(str(tmp_path / "out.tmp"))


def _own_device(tmp: Path) -> Path:
    try:
        os.mknod(tmp / "device", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return tmp / "device"


def _by_claim(path: Path, data: bytes, tmp: str | None, replace=safe_files.replace_durably) -> None:
    tmp = safe_files.claim(tmp or f"{path}.tmp")
    try:
        Path(tmp).write_bytes(data)
        replace(tmp, str(path))
    except OSError:
        safe_files.remove_quietly(tmp)
        raise


def _by_claim_unsynced(path: Path, data: bytes, tmp: str | None) -> None:
    _by_claim(path, data, tmp, replace=safe_files.replace_unsynced)


@pytest.mark.parametrize("write", WRITERS + [pytest.param(_by_claim, id="claim"),
                                             pytest.param(_by_claim_unsynced, id="claim-unsynced")])
@pytest.mark.parametrize("make", [_folder, _fifo, _own_device, _link_to(_fifo)], ids=["folder", "fifo", "device", "link-to-fifo"])
def test_a_special_file_is_never_replaced(tmp_path: Path, write, make) -> None:
    # The rename once put the output in place of a FIFO or device node (as root, of /dev/null).
    target = make(tmp_path)
    kinds = {p.name: stat.S_IFMT(p.lstat().st_mode) for p in tmp_path.iterdir()}
    with pytest.raises(safe_files.NotRegularFile):
        safe_files.require_replaceable(str(target))
    with pytest.raises(safe_files.NotRegularFile):
        write(target, b"new", None)
    assert {p.name: stat.S_IFMT(p.lstat().st_mode) for p in tmp_path.iterdir()} == kinds


# Another tool process writing a temporary: it claims the name and holds it until told.
HOLDER = """
import sys, safe_files
safe_files.claim(sys.argv[1])
print("held", flush=True)
sys.stdin.read()
"""


def _holder(path: Path) -> subprocess.Popen:
    modules = str(Path(safe_files.__file__).resolve().parents[1])
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env={**os.environ, "PYTHONPATH": modules})
    assert child.stdout.readline() == b"held\n"
    return child


@contextmanager
def _held_by_another_process(path: Path) -> Iterator[None]:
    child = _holder(path)
    try:
        yield
    finally:
        child.stdin.close()
        child.wait()
        child.stdout.close()


@pytest.mark.parametrize("write", WRITERS + [pytest.param(_by_claim, id="claim")])
def test_a_temporary_another_process_writes_is_left_to_it(tmp_path: Path, write) -> None:
    out, tmp = tmp_path / "out", tmp_path / "out.tmp"
    out.write_bytes(b"old")
    with _held_by_another_process(tmp):
        with pytest.raises(safe_files.TemporaryInUse):
            write(out, b"new", str(tmp))
        safe_files.remove_quietly(str(tmp))
        assert tmp.exists()
    assert out.read_bytes() == b"old"


def test_a_temporary_whose_writer_died_is_taken_over(tmp_path: Path) -> None:
    out, tmp = tmp_path / "out", tmp_path / "out.tmp"
    child = _holder(tmp)
    child.kill()  # its lock goes with it
    child.wait()
    child.stdin.close()
    child.stdout.close()
    _by_claim(out, b"new", str(tmp))
    assert out.read_bytes() == b"new"
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize("replace", [safe_files.replace_durably, safe_files.replace_unsynced], ids=["durably", "unsynced"])
def test_a_claimed_temporary_stays_held_until_it_is_renamed(tmp_path: Path, replace) -> None:
    out, tmp = tmp_path / "out", str(tmp_path / "out.tmp")
    safe_files.claim(tmp)
    Path(tmp).write_bytes(b"new")  # the way a writer opening by name writes
    probe = [sys.executable, "-c", "import sys, safe_files; safe_files.claim(sys.argv[1])", tmp]
    env = {**os.environ, "PYTHONPATH": str(Path(safe_files.__file__).resolve().parents[1])}
    refused = subprocess.run(probe, capture_output=True, text=True, env=env)
    assert "TemporaryInUse" in refused.stderr
    replace(tmp, str(out))
    assert out.read_bytes() == b"new"
    assert subprocess.run(probe, env=env).returncode == 0  # the name is free again


STANDING = [
    pytest.param(_regular, id="file"),
    pytest.param(_folder, id="folder"),
    pytest.param(_link_to(_folder), id="link-to-folder"),
    pytest.param(_dangling, id="dangling-link"),
]


@pytest.mark.parametrize("make", STANDING)
def test_staging_is_refused_where_anything_stands_and_that_is_left_alone(tmp_path: Path, make) -> None:
    path = make(tmp_path)
    (tmp_path / "folder" if (tmp_path / "folder").exists() else tmp_path).joinpath("inside").write_bytes(b"mine")
    before = sorted((p.name, p.is_symlink()) for p in tmp_path.rglob("*"))
    with pytest.raises(FileExistsError):
        with safe_files.staging_folder(str(path)):
            pass
    with pytest.raises(FileExistsError):
        safe_files.create_new(str(path))
    assert sorted((p.name, p.is_symlink()) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("fail", [False, True], ids=["done", "failed"])
def test_a_staging_folder_goes_with_everything_in_it(tmp_path: Path, fail: bool) -> None:
    outside = _folder(tmp_path)
    (outside / "kept").write_bytes(b"x")
    staged = tmp_path / "out.tmp"
    try:
        with safe_files.staging_folder(str(staged)) as folder:
            (Path(folder) / "work").mkdir()
            (Path(folder) / "work" / "part").write_bytes(b"y")
            os.symlink(outside, Path(folder) / "link")  # removed, not followed
            if fail:
                raise NO_SPACE
    except OSError:
        assert fail
    assert not staged.exists() and (outside / "kept").read_bytes() == b"x"


# (id, the rename that fails: of the file or of its companion, or none; what the file and the
# companion then hold, None: missing).
COMPANION_RENAMES = [
    pytest.param("out.tmp", b"old", b"old counts", id="file-refused-before-the-commit"),
    pytest.param("out.counts.tmp", b"new", None, id="companion-refused-after-the-commit"),
    pytest.param(None, b"new", b"new counts", id="both-renamed"),
]


@pytest.mark.parametrize("refused, file_after, companion_after", COMPANION_RENAMES)
def test_a_companion_is_never_left_beside_another_file(tmp_path: Path, monkeypatch, refused, file_after,
                                                        companion_after) -> None:
    out, counts = tmp_path / "out", tmp_path / "out.counts"
    out.write_bytes(b"old")
    counts.write_bytes(b"old counts")
    for path, data in ((f"{out}.tmp", b"new"), (f"{counts}.tmp", b"new counts")):
        safe_files.claim(path)
        Path(path).write_bytes(data)
    real_replace = os.replace

    def replace(src, dst):
        if refused and Path(src).name == refused:
            raise OSError(5, "refused", str(src))
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    if refused == "out.tmp":
        with pytest.raises(OSError):
            safe_files.replace_with_companion(f"{out}.tmp", str(out), f"{counts}.tmp", str(counts))
    else:
        late = safe_files.replace_with_companion(f"{out}.tmp", str(out), f"{counts}.tmp", str(counts))
        assert (late is None) == (companion_after is not None)
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in (out, counts) if p.exists())
    assert out.read_bytes() == file_after
    assert (counts.read_bytes() if counts.exists() else None) == companion_after
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]  # nothing moved aside is left


def test_a_folder_that_will_not_sync_is_told_of_the_file_in_place(tmp_path: Path, monkeypatch) -> None:
    """Not raised: the file is in place. Told once, of the file where it ended, and no longer
    once its folder was synced after all."""
    real_fsync = os.fsync

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(22, "refused")
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    out = tmp_path / "out"
    with safe_files.replacing_by_name(f"{out}.tmp") as staged:  # a writer's own temporary, renamed on
        Path(staged).write_bytes(b"new")
    safe_files.replace_durably(f"{out}.tmp", str(out))
    assert out.read_bytes() == b"new"
    assert safe_files.with_unsynced({"ok": True}) == {"ok": True, "unsynced": [{"path": str(out), "errno": 22}]}
    monkeypatch.setattr(os, "fsync", real_fsync)
    with safe_files.replacing(str(out)) as f:
        f.write(b"newer")
    assert safe_files.with_unsynced({"ok": True}) == {"ok": True}
