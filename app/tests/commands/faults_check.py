"""What a user meets when a command cannot do its work, through lumivex-cmd, case by case:
one Japanese line that says what, where and why (a read-only folder, a file that is no
project, a full disk), and nothing left behind; and crafted bundles: a compressed overlay
beside a stored COPC opens, and a member that is a deflated gibibyte of zeros, that records
a size it cannot have or less than it expands to, a document padded past what the program
pads, or a stored COPC member that is empty or no COPC, is refused alike by every command
that reads the bundle, opening and saving included, before it fills the disk or the memory;
a COPC file whose chunk states
more than it holds is refused by every route that decodes points, saying so.

Full disks and read-only folders are made in a mount namespace of their own (unshare);
where that cannot be had, those cases are skipped. Usage: faults_check.py --cmd LUMIVEX_CMD
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
PYTHON = REPO / ".venv" / "bin" / "python3"
# The file-size limit the extractions of the crafted bundle run under: a copy that goes
# on past the COPC header fails with "file too large" instead of the expected refusal.
FSIZE_LIMIT = 64 << 20
GIBIBYTE = 1 << 30


COPC_INFO = 375 + 54


def copc_head(points: int = 0) -> bytes:
    """A COPC file's first bytes: a LAS 1.4 header of `points` points, the "copc" info record
    and the root hierarchy page it gives, of one entry."""
    head = bytearray(COPC_INFO + 160 + 32)
    head[0:4] = b"LASF"
    head[24:26] = bytes([1, 4])
    struct.pack_into("<H", head, 94, 375)
    struct.pack_into("<I", head, 96, COPC_INFO + 160)
    struct.pack_into("<Q", head, 247, points)
    head[375 + 2:375 + 6] = b"copc"
    struct.pack_into("<HH", head, 375 + 18, 1, 160)
    struct.pack_into("<QQ", head, COPC_INFO + 40, COPC_INFO + 160, 32)
    return bytes(head)


def overlay_file(points: int) -> bytes:
    header = json.dumps({"points": points, "classes": {"2": points}}).encode()
    return b"PCOV" + struct.pack("<II", 1, len(header)) + header + bytes([2]) * points


def segment_file(points: int) -> bytes:
    header = json.dumps({"points": points, "pieces": 1}).encode()
    return b"PCSG" + struct.pack("<II", 1, len(header)) + header + bytes(4 * points)


# A member: (name, method, bytes as stored, CRC-32, size), and optionally the (compressed size,
# size) its local header records instead of those. The bytes as stored are bytes, a number
# standing for that many bytes of a hole, or a list of both one after the other.
Member = tuple


def stored_parts(data: bytes | int | list[bytes | int]) -> list[bytes | int]:
    return data if isinstance(data, list) else [data]


def header_fields(method: int, crc: int, compressed: int, size: int) -> tuple[bytes, bytes]:
    """The fields a local header and a directory entry share from the version needed on, and
    the ZIP64 field a size of 4 GiB or more goes into."""
    extra = struct.pack("<HHQ", 1, 8, size) if size >= 0xFFFFFFFF else b""
    return struct.pack("<HHHHHIII", 45 if extra else 20, 0, method, 0, 0x21, crc, compressed,
                       0xFFFFFFFF if extra else size), extra


def zip_parts(members: list[Member]) -> list[bytes | int]:
    """The parts of a ZIP file of the members in order, a number standing for that many
    bytes of a hole."""
    body: list[bytes | int] = []
    directory, at = b"", 0
    for name, method, data, crc, size, *local in members:
        parts = stored_parts(data)
        stored_size = sum(p if isinstance(p, int) else len(p) for p in parts)
        central, extra = header_fields(method, crc, stored_size, size)
        directory += struct.pack("<IH", 0x02014B50, 20) + central + struct.pack(
            "<HHHHHII", len(name), len(extra), 0, 0, 0, 0, at) + name.encode() + extra
        recorded, local_extra = header_fields(method, crc, *local[0]) if local else (central, extra)
        header = struct.pack("<I", 0x04034B50) + recorded + struct.pack("<HH", len(name), len(local_extra)) + \
            name.encode() + local_extra
        body += [header, *parts]
        at += len(header) + stored_size
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), at, 0)
    return body + [directory + end]


def zip_of(members: list[Member]) -> bytes:
    """A ZIP file of the members, with no holes."""
    return b"".join(zip_parts(members))


def write_zip(path: Path, members: list[Member]) -> None:
    """The ZIP file of zip_parts written to path, its holes taking no room on the disk."""
    with open(path, "wb") as out:
        for part in zip_parts(members):
            if isinstance(part, int):
                out.seek(part, os.SEEK_CUR)
            else:
                out.write(part)


def deflated_gibibyte(head: bytes = b"", fill: bytes = b"\0") -> tuple[bytes, int, int]:
    """head and a gibibyte of the `fill` byte deflated into about 1 MB, with its CRC-32 and size.
    Blocks ended by a full flush compress alike, so one is made and repeated."""
    chunk = fill * (1 << 24)
    start = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = start.compress(head) + start.flush(zlib.Z_FULL_FLUSH)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = deflate.compress(chunk) + deflate.flush(zlib.Z_FULL_FLUSH)
    stream += block * (GIBIBYTE // len(chunk)) + deflate.flush()
    crc = zlib.crc32(head)
    for _ in range(GIBIBYTE // len(chunk)):
        crc = zlib.crc32(chunk, crc)
    return stream, crc, len(head) + GIBIBYTE


def longer(recorded: bytes, extra: bytes) -> tuple[bytes, int, int]:
    """recorded and extra deflated, with the CRC-32 and size of recorded alone."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    return deflate.compress(recorded + extra) + deflate.flush(), zlib.crc32(recorded), len(recorded)


def stored(name: str, data: bytes) -> Member:
    return name, 0, data, zlib.crc32(data), len(data)


def deflated(name: str, content: tuple[bytes, int, int]) -> Member:
    """The member `name` of deflated content: (stream, CRC-32, size)."""
    return name, 8, *content


POINTS = 1000


def bundle_with(path: Path, member: Member) -> None:
    """A bundle of a COPC header of POINTS points, an empty document and the member given,
    which takes the place of the COPC or the document when it bears that name."""
    members = [stored("data.copc.laz", copc_head(POINTS)), stored("project.json", b"{}")]
    replaced = [i for i, m in enumerate(members) if m[0] == member[0]]
    if replaced:
        members[replaced[0]] = member
    else:
        members.append(member)
    write_zip(path, members)


class Lab:
    """A scratch folder, lumivex-cmd with its cache there, and mount namespaces."""

    def __init__(self, program: Path, root: Path):
        self.program, self.root = program, root
        self.cache = root / "cache"
        self.env = dict(os.environ, XDG_CACHE_HOME=str(self.cache))
        self.namespaces = subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
        # The most memory the last run's process held at once, in bytes.
        self.peak = 0

    def run(self, name: str, args: dict, setup: str = "", limit_size: bool = False) -> tuple[int, str, str]:
        """Runs a command, after `setup` (shell lines) in a mount namespace when given."""
        argv = [str(self.program), name, json.dumps(args)]
        if setup:
            argv = ["unshare", "-rm", "sh", "-ec", setup + '\nexec "$@"', "sh", *argv]

        def limits() -> None:
            if limit_size:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (FSIZE_LIMIT, FSIZE_LIMIT))

        # Reaped here rather than by subprocess, which keeps no resource usage of its child.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            child = subprocess.Popen(argv, env=self.env, stdout=out, stderr=err, preexec_fn=limits)
            timer = threading.Timer(300, child.kill)
            timer.start()
            _, status, usage = os.wait4(child.pid, 0)
            timer.cancel()
            child.returncode = os.waitstatus_to_exitcode(status)
            self.peak = usage.ru_maxrss * 1024
            texts = []
            for stream in (out, err):
                stream.seek(0)
                texts.append(stream.read().decode("utf-8", errors="replace").strip())
        return child.returncode, texts[0], texts[1]

    def cache_files(self) -> list[str]:
        return sorted(str(p.relative_to(self.cache)) for p in self.cache.rglob("*") if p.is_file()) if self.cache.exists() else []


def tmpfs(folder: Path, size: str, fill: bool = False) -> str:
    lines = f'mkdir -p "{folder}"\nmount -t tmpfs -o size={size} tmpfs "{folder}"'
    return lines + (f'\ndd if=/dev/zero of="{folder}/fill" bs=64k 2>/dev/null || true' if fill else "")


def read_only(folder: Path) -> str:
    return f'mount --bind "{folder}" "{folder}"\nmount -o remount,ro,bind "{folder}"'


def expect(faults: list[str], got: tuple[int, str, str], message: str) -> None:
    status, _, err = got
    if status != 1 or not re.fullmatch(message, err):
        faults.append(f"status {status}, message [{err}], wanted [{message}]")


# Each case makes what it needs in the lab and gives what it found wrong.

def saves_into_a_read_only_folder(lab: Lab) -> list[str]:
    """Each names the file the user chose, never the temporary written beside it."""
    faults: list[str] = []
    ro = lab.root / "ro"
    ro.mkdir()
    points, overlay, las = lab.root / "points.bin", lab.root / "classes.ovl", lab.root / "points.las"
    points.write_bytes(copc_head(10))
    overlay.write_bytes(overlay_file(10))
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "1000", "--seed", "4", str(las)],
                   check=True, capture_output=True)
    site = ro / "site.pcproj"
    assert lab.run("save_project_bundle", {"path": str(site), "project": {}, "copc": str(points)})[0] == 0
    before = sorted(p.name for p in ro.iterdir())

    def refused(name: str) -> str:
        return f"作成失敗: フォルダー「{ro}」に「{name}」を保存できません（読み取り専用の場所です）"

    cases = [
        ("save_as", "save_project_bundle", {"path": str(ro / "copy.pcproj"), "project": {}, "copc": str(points)},
         refused("copy.pcproj")),
        ("save_over", "save_project_bundle", {"path": str(site), "project": {}, "copc": str(points)}, refused("site.pcproj")),
        ("save_with_overlay", "save_project_with_overlay", {"path": str(site), "project": {}, "overlay": str(overlay)},
         refused("site.pcproj")),
        ("save_edit", "save_project_edit", {"path": str(site), "project": {"v": 1}},
         f"open失敗: 「{site}」を開けません（読み取り専用の場所です）"),
        ("import", "run_import", {"inputs": [str(las)], "projectPath": str(ro / "imported.pcproj")}, refused("imported.pcproj")),
    ]
    for case, name, args, message in cases:
        before_case = len(faults)
        expect(faults, lab.run(name, args, read_only(ro)), re.escape(message))
        faults[before_case:] = [f"{case}: {f}" for f in faults[before_case:]]
    after = sorted(p.name for p in ro.iterdir())
    return faults + ([f"the folder held {before}, now {after}"] if after != before else [])


def text_file_opened_as_project(lab: Lab) -> list[str]:
    faults: list[str] = []
    notes = lab.root / "notes.pcproj"
    notes.write_text("打ち合わせのメモ\nhello\n")
    expect(faults, lab.run("open_project", {"path": str(notes)}),
           re.escape(f"解析失敗: 「{notes}」はプロジェクトファイルではありません（中身が JSON として読めません）"))
    return faults


def save_onto_a_full_disk(lab: Lab) -> list[str]:
    faults: list[str] = []
    full = lab.root / "full"
    (lab.root / "points.bin").write_bytes(copc_head() + os.urandom(3 << 20))
    got = lab.run("save_project_bundle", {"path": str(full / "site.pcproj"), "project": {}, "copc": str(lab.root / "points.bin")},
                  tmpfs(full, "1m"))
    expect(faults, got, re.escape(f"COPC書込失敗: ディスクがいっぱいです（フォルダー「{full}」）"))
    return faults


# The cache directory of the process that ran, as a failure names it.
def cache_directory(lab: Lab) -> str:
    return re.escape(str(lab.cache)) + r"/Lumivex/cache/\d+-[0-9a-f]{16}"


def copc_copied_into_a_full_cache(lab: Lab) -> list[str]:
    """Named by the input and the cache directory whose disk is full, never by the copy."""
    faults: list[str] = []
    source = lab.root / "scan.copc.laz"
    source.write_bytes(copc_head() + os.urandom(3 << 20))
    project = lab.root / "scan.pcproj"
    got = lab.run("run_import", {"inputs": [str(source)], "projectPath": str(project)}, tmpfs(lab.cache, "1m"))
    expect(faults, got, r"コピー失敗: scan\.copc\.laz: ディスクがいっぱいです（フォルダー「" + cache_directory(lab) + "」）")
    return faults + [f"left: {p.name}" for p in lab.root.glob("scan.pcproj*")]


def laz_converted_into_a_nearly_full_cache(lab: Lab) -> list[str]:
    """A sound LAZ file whose conversion finds the cache directory's disk full, at its first
    write (the COPC writer's header, which the LAZ codec flushes) or later: the disk and the
    cache directory, which stays (never the working folder removed with the failure), never the
    input as damaged."""
    faults: list[str] = []
    source = lab.root / "in.laz"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "20000", "--seed", "3", str(source)],
                   check=True, capture_output=True)
    project = lab.root / "in.pcproj"
    for room in ("4k", "8k", "64k"):
        got = lab.run("run_import", {"inputs": [str(source)], "projectPath": str(project)}, tmpfs(lab.cache, room))
        before = len(faults)
        expect(faults, got, "ディスクの空きが足りないため、フォルダ " + cache_directory(lab) + " に書き込めません")
        faults[before:] = [f"{room} free: {f}" for f in faults[before:]]
    return faults + [f"left: {p.name}" for p in lab.root.glob("in.pcproj*")]


def import_into_a_read_only_cache(lab: Lab) -> list[str]:
    """Named by the project and the cache directory that refuses it, never by the working copy."""
    faults: list[str] = []
    source = lab.root / "scan.copc.laz"
    source.write_bytes(copc_head() + os.urandom(1 << 20))
    lab.cache.mkdir()
    got = lab.run("run_import", {"inputs": [str(source)], "projectPath": str(lab.root / "scan.pcproj")}, read_only(lab.cache))
    expect(faults, got, "フォルダー「" + cache_directory(lab) + "」に「scan\\.pcproj」を保存できません（読み取り専用の場所です）")
    return faults + [f"left: {p.name}" for p in lab.root.glob("scan.pcproj*")]


# What an extraction leaves free on the cache's disk beside what it writes.
RESERVE_MIB = 64


def shortage(faults: list[str], got: tuple[int, str, str], folder: str, member: int) -> None:
    """A refusal for want of room in `folder` (a pattern) to extract a member of `member`
    bytes: what it needs is the member and the reserve, in whole MiB rounded up, and more than
    it says is free."""
    member_mib = -(-member // (1 << 20))
    needed = member_mib + RESERVE_MIB
    expect(faults, got, f"展開失敗: 空き容量が足りません（フォルダー「{folder}」・必要 {needed} MiB（展開する {member_mib} MiB "
                        f"と、空けておく {RESERVE_MIB} MiB）・空き \\d+ MiB）")
    free = re.search(r"空き (\d+) MiB）$", got[2])
    if free and int(free.group(1)) >= needed:
        faults.append(f"says {free.group(1)} MiB free, {needed} MiB needed, and refuses")


def save_rebuilt_through_a_full_cache(lab: Lab) -> list[str]:
    """A document that outgrows its member's room rebuilds the bundle through the cache
    directory: a full one is named, never the rebuild's folder in it, and the bundle stays."""
    faults: list[str] = []
    bundle = lab.root / "site.pcproj"
    copc = copc_head() + os.urandom(3 << 20)
    bundle.write_bytes(zip_of([stored("data.copc.laz", copc), stored("project.json", b"{}")]))
    before = fingerprint(bundle)
    got = lab.run("save_project_edit", {"path": str(bundle), "project": {"editLog": []}}, tmpfs(lab.cache, "1m"))
    shortage(faults, got, cache_directory(lab), len(copc))
    if fingerprint(bundle) != before:
        faults.append("the bundle changed")
    return faults + [f"left: {p.name}" for p in lab.root.glob("site.pcproj.*")]


def copc_extracted_into_a_full_cache(lab: Lab) -> list[str]:
    """With less room than the member, and with more room than the member but not the reserve
    beside it: the figures say why either is refused, and of the cache directory, which stays
    (never the working folder removed with the failure)."""
    faults: list[str] = []
    copc = copc_head() + os.urandom(3 << 20)
    (lab.root / "points.bin").write_bytes(copc)
    bundle = lab.root / "site.pcproj"
    assert lab.run("save_project_bundle", {"path": str(bundle), "project": {}, "copc": str(lab.root / "points.bin")})[0] == 0
    runs = [("extract_project_copc", {"path": str(bundle)}),
            ("run_batch_export", {"project": str(bundle), "output": str(lab.root / "o.las"), "format": "las"})]
    for room in ("1m", "8m"):
        for name, args in runs:
            first = len(faults)
            got = lab.run(name, args, tmpfs(lab.cache, room))
            shortage(faults, got, cache_directory(lab), len(copc))
            faults[first:] = [f"{room}, {name}: {f}" for f in faults[first:]]
    return faults


def job_file_onto_a_full_cache(lab: Lab) -> list[str]:
    faults: list[str] = []
    got = lab.run("run_export", {"input": "/none.copc.laz", "output": str(lab.root / "o.las"), "format": "las",
                                 "origin": [0, 0, 0], "groups": []}, tmpfs(lab.cache, "1m", fill=True))
    expect(faults, got, r"temp書込失敗: ディスクがいっぱいです（フォルダー「" + re.escape(str(lab.cache)) + r"/Lumivex/cache/\d+-[0-9a-f]{16}」）")
    return faults


def compressed_overlay_beside_a_stored_copc(lab: Lab) -> list[str]:
    faults: list[str] = []
    overlay = overlay_file(1000)
    (lab.root / "points.bin").write_bytes(copc_head(1000))
    (lab.root / "classes.ovl").write_bytes(overlay)
    ours, theirs = lab.root / "ours.pcproj", lab.root / "site.pcproj"
    assert lab.run("save_project_bundle", {"path": str(ours), "project": {}, "copc": str(lab.root / "points.bin"),
                                           "overlay": str(lab.root / "classes.ovl")})[0] == 0
    # Re-zipped as a tool does that stores only what does not compress.
    with zipfile.ZipFile(ours) as zin, zipfile.ZipFile(theirs, "w") as zout:
        for info in zin.infolist():
            method = zipfile.ZIP_DEFLATED if info.filename == "overlay.ovl" else zipfile.ZIP_STORED
            zout.writestr(info.filename, zin.read(info.filename), compress_type=method)
    status, out, err = lab.run("open_project", {"path": str(theirs)})
    reply = json.loads(out) if status == 0 else {}
    if reply.get("source", {}).get("kind") != "range" or reply.get("overlay", {}).get("compressed") is not True:
        faults.append(f"open_project does not mark the compressed overlay: {out or err}")
    status, out, err = lab.run("extract_project_overlay", {"path": str(theirs)})
    if status != 0 or Path(json.loads(out)).read_bytes() != overlay:
        faults.append(f"the extracted overlay is not the member's content: {out or err}")
    return faults


# What a command that refuses a damaged bundle may hold in memory at once: far less than
# its members would take expanded or read whole.
MEMORY_BOUND = 96 << 20
# One byte past the largest "project.json" member the program writes (its padding included).
MAX_PROJECT_MEMBER = 2 * (64 << 20)


def fingerprint(path: Path) -> tuple[int, int, int, str]:
    """The file as it stands: its inode, size, last change and content."""
    st = path.stat()
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return st.st_ino, st.st_size, st.st_mtime_ns, digest.hexdigest()


@dataclass
class Verdict:
    """What is wrong with a member's content, said of the bundle's member
    ("「/d/site.pcproj」の点群データ（data.copc.laz）が COPC ファイルではありません（…）") or of
    the file a save is given to store as that member ("点群データ「/d/points.las」が …")."""
    what: str
    judgement: str
    reason: str

    def of_member(self, bundle: Path, member: str) -> str:
        return f"「{bundle}」の{self.what}（{member}）が{self.judgement}（{self.reason}）"

    def of_file(self, path: Path) -> str:
        return f"{self.what}「{path}」が{self.judgement}（{self.reason}）"


def not_copc(reason: str) -> Verdict:
    return Verdict("点群データ", " COPC ファイルではありません", reason)


def crc_of(parts: list[bytes | int]) -> int:
    """The CRC-32 of the parts one after the other, a number standing for that many zero bytes."""
    crc, zero = 0, bytes(1 << 24)
    for part in parts:
        if isinstance(part, bytes):
            crc = zlib.crc32(part, crc)
            continue
        for at in range(0, part, len(zero)):
            crc = zlib.crc32(zero[:part - at], crc)
    return crc


def sound_copc(lab: Lab) -> bytes:
    """The COPC file the import makes of POINTS synthetic points."""
    las = lab.root / "sound.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", str(POINTS), "--seed", "5", str(las)],
                   check=True, capture_output=True)
    status, out, err = lab.run("run_import", {"inputs": [str(las)], "projectPath": str(lab.root / "sound.pcproj")})
    assert status == 0, err
    copc = Path(json.loads(out)["copc"]).read_bytes()
    shutil.rmtree(lab.cache)  # the import's working COPC, which the cases count as left behind
    return copc


def without_hierarchy(copc: bytes) -> bytes:
    """The COPC file with its copc record's root hierarchy page 0 bytes at offset 0."""
    return copc[:COPC_INFO + 40] + bytes(16) + copc[COPC_INFO + 56:]


def members_beyond_what_they_can_be(lab: Lab) -> list[str]:
    """Bundles of a few MB whose members would expand to a gibibyte or more, are not what
    they stand for, or whose records of them lie: each is refused by every command that reads
    or writes the bundle (opening, the three extractions, both saves that keep its members,
    the batch export, and processing, which runs on the extracted COPC), in one message naming
    the bundle and the member (at its head, before it fills the disk; a size no deflated
    stream can reach, or a document padded past what the program pads, from the directory
    alone), holding little memory, and leaves the bundle as it was, nothing beside it and
    nothing in the cache. A member small enough to stand as a file is also given to
    save_project_bundle, which refuses it before writing anything, naming the file, in the same
    words; a COPC member also to processing itself, which gives the same reason."""
    faults: list[str] = []
    zeros = deflated_gibibyte()
    header = json.dumps({"points": POINTS}).encode()
    small = zlib.compress(b"PCSG", 9)[2:-4]
    copc_stream, copc_crc, _ = deflated_gibibyte(copc_head(POINTS))
    damaged = "zip open失敗: ZIP ファイル「{bundle}」が壊れています"
    too_large = "「{bundle}」のプロジェクト文書が大きすぎます（上限 64 MiB）"
    lying_sizes = damaged + "（メンバー「{member}」の大きさが見出しと中央ディレクトリで食い違っています）"
    not_overlay = Verdict("分類データ", "壊れています", "オーバーレイファイルではありません")
    other_count = Verdict("分類データ", "壊れています", f"大きさが点群の点の数（{POINTS} 点）と合いません")
    nul_document = [b"{}", MAX_PROJECT_MEMBER - 3]
    noise = random.Random(7).randbytes(4096)
    las = lab.root / "plain.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "100", "--format", "3", str(las)],
                   check=True, capture_output=True)
    hierarchyless = without_hierarchy(sound_copc(lab))
    rows = [  # id, member, what the user reads ({bundle} its path), the member as a file or None
        ("copc_of_zeros", deflated("data.copc.laz", zeros), not_copc("LAS ファイルではありません"), None),
        ("overlay_of_zeros", deflated("overlay.ovl", zeros), not_overlay, None),
        ("segment_of_zeros", deflated("segment.seg", zeros), Verdict("塊ファイル", "壊れています", "塊ファイルではありません"), None),
        ("overlay_head_before_zeros",
         deflated("overlay.ovl", deflated_gibibyte(b"PCOV" + struct.pack("<II", 1, len(header)) + header)), other_count, None),
        ("segment_of_a_lying_zip64_size", deflated("segment.seg", (small, zlib.crc32(b"PCSG"), 1 << 62)),
         f"{damaged}（メンバー「segment.seg」の展開後の大きさが圧縮後の 1032 倍を超えると記録されています）", None),
        # A sound head, and a size about 3700 times the stream's (82 GB from 22 MB), which
        # deflate cannot make: damaged, not a disk too small.
        ("copc_beyond_what_deflate_makes", deflated("data.copc.laz", (copc_stream, copc_crc, 3700 * len(copc_stream))),
         f"{damaged}（メンバー「data.copc.laz」の展開後の大きさが圧縮後の 1032 倍を超えると記録されています）", None),
        ("stored_empty_copc", stored("data.copc.laz", b""), not_copc("ファイルが短すぎます"), b""),
        ("stored_random_copc", stored("data.copc.laz", noise), not_copc("LAS ファイルではありません"), noise),
        ("stored_las_as_copc", stored("data.copc.laz", b"LASF" + bytes(20) + bytes([1, 2]) + bytes(700)),
         not_copc("LAS 1.4 ではありません"), b"LASF" + bytes(20) + bytes([1, 2]) + bytes(700)),
        ("stored_plain_las_1_2", stored("data.copc.laz", las.read_bytes()), not_copc("LAS 1.4 ではありません"),
         las.read_bytes()),
        # Every processing route refuses a COPC whose copc record gives no hierarchy.
        ("copc_without_hierarchy", stored("data.copc.laz", hierarchyless),
         Verdict("点群データ", "壊れています", "階層ページの位置か大きさが正しくありません"), hierarchyless),
        ("stored_overlay_of_another_kind", stored("overlay.ovl", noise), not_overlay, noise),
        ("stored_overlay_of_other_points", stored("overlay.ovl", overlay_file(POINTS - 1)), other_count,
         overlay_file(POINTS - 1)),
        ("stored_segment_of_another_kind", stored("segment.seg", overlay_file(POINTS)),
         Verdict("塊ファイル", "壊れています", "塊ファイルではありません"), overlay_file(POINTS)),
        ("document_padded_with_a_gibibyte", deflated("project.json", deflated_gibibyte(b"{}", b" ")), too_large, None),
        # Stored and read in place, it was once taken into memory twice and written back whole.
        ("stored_document_past_the_bound", ("project.json", 0, MAX_PROJECT_MEMBER + 1, 0, MAX_PROJECT_MEMBER + 1),
         too_large, None),
        # Within the padded bound, but its text, NUL bytes and all, is not.
        ("stored_document_of_nul_bytes", ("project.json", 0, nul_document, crc_of(nul_document), MAX_PROJECT_MEMBER - 1),
         too_large, None),
        ("document_whose_local_header_lies", (*stored("project.json", b"{}"), (7, 7)),
         lying_sizes.replace("{member}", "project.json"), None),
        ("overlay_whose_local_header_lies", (*stored("overlay.ovl", overlay_file(POINTS)), (9, 9)),
         lying_sizes.replace("{member}", "overlay.ovl"), None),
        # Deflated members that expand past what the directory records of them.
        *[(f"{kind}_longer_than_recorded", deflated(name, longer(recorded, extra)),
           f"ZIP ファイル「{{bundle}}」が壊れています（メンバー「{name}」が記録された大きさより長くなっています）", None)
          for kind, name, recorded, extra in [("document", "project.json", b"{}", b" " * 4096),
                                              ("overlay", "overlay.ovl", overlay_file(POINTS), bytes([2]) * 64),
                                              ("segment", "segment.seg", segment_file(POINTS), bytes(64))]],
        ("overlay_whose_zip64_local_header_lies",
         (*stored("overlay.ovl", overlay_file(POINTS)), (len(overlay_file(POINTS)), 1 << 32)),
         lying_sizes.replace("{member}", "overlay.ovl"), None),
    ]
    extractions = {"data.copc.laz": "extract_project_copc", "overlay.ovl": "extract_project_overlay",
                   "segment.seg": "extract_project_seg"}
    as_file = {"data.copc.laz": "copc", "overlay.ovl": "overlay", "segment.seg": "seg"}
    (lab.root / "sound.copc.laz").write_bytes(copc_head(POINTS))

    for row_id, member, told, content in rows:
        bundle = lab.root / f"{row_id}.pcproj"
        bundle_with(bundle, member)
        message = told.of_member(bundle, member[0]) if isinstance(told, Verdict) else told.format(bundle=bundle)
        before = fingerprint(bundle)
        runs = [("open_project", {"path": str(bundle)}),
                *[(name, {"path": str(bundle)}) for name in extractions.values()],
                ("save_project_edit", {"path": str(bundle), "project": {"editLog": []}}),
                ("save_project_with_overlay", {"path": str(bundle), "project": {"editLog": []}}),
                ("run_batch_export", {"project": str(bundle), "output": str(lab.root / "o.las"), "format": "las"}),
                ("run_process", {"path": str(bundle)})]
        for name, args in runs:
            first = len(faults)
            got = processed(lab, bundle) if name == "run_process" else lab.run(name, args, limit_size=True)
            expect(faults, got, re.escape(message))
            if lab.peak > MEMORY_BOUND:
                faults.append(f"held {lab.peak >> 20} MiB")
            if fingerprint(bundle) != before:
                faults.append("changed the bundle")
            faults += [f"left {p.name} beside it" for p in lab.root.glob(bundle.name + ".*")]
            faults += [f"left {f} in the cache" for f in lab.cache_files() if Path(f).name in extractions or "/batch/" in f]
            faults[first:] = [f"{row_id}, {name}: {f}" for f in faults[first:]]
        if content is None:
            continue
        given = lab.root / f"{row_id}{Path(member[0]).suffix}"
        given.write_bytes(content)
        first = len(faults)
        copy = lab.root / f"{row_id}-copy.pcproj"
        args = {"path": str(copy), "project": {}, "copc": str(lab.root / "sound.copc.laz"), as_file[member[0]]: str(given)}
        expect(faults, lab.run("save_project_bundle", args), re.escape(told.of_file(given)))
        faults += [f"left {p.name}" for p in lab.root.glob(copy.name + "*") if not p.name.endswith(".lock")]
        faults[first:] = [f"{row_id}, save_project_bundle: {f}" for f in faults[first:]]
        if member[0] == "data.copc.laz":
            status, out, err = lab.run("run_process", {"input": str(given), "op": "ground", "params": {}, "origin": [0, 0, 0],
                                                       "groups": [], "overlayOut": True})
            said = (json.loads(out).get("error") if out.startswith("{") else None) or err
            if f"（{told.reason}）" not in said:
                faults.append(f"{row_id}, run_process of the member: [{said}], wanted the reason [{told.reason}]")
    return faults


def processed(lab: Lab, bundle: Path) -> tuple[int, str, str]:
    """Processing as the page runs it on a bundle: on the COPC it extracts, and the first
    refusal on the way."""
    got = lab.run("extract_project_copc", {"path": str(bundle)}, limit_size=True)
    if got[0] != 0:
        return got
    return lab.run("run_process", {"input": json.loads(got[1]), "op": "ground", "params": {}, "origin": [0, 0, 0],
                                   "groups": [], "overlayOut": True})


def lying_chunk(copc: bytes) -> bytes:
    """The COPC file with the high byte of its first node's Z layer size XOR 0x5A: the chunk then
    states about 1.5 GB of layers in a few kilobytes."""
    point_len = struct.unpack_from("<H", copc, 105)[0]
    page, size = struct.unpack_from("<QQ", copc, 375 + 54 + 40)
    for at in range(page, page + size, 32):
        offset, count = struct.unpack_from("<Q", copc, at + 16)[0], struct.unpack_from("<i", copc, at + 28)[0]
        if count > 0:
            # Past the raw first point: the point count, then the layer sizes (X and Y, Z, ...).
            z_high = offset + point_len + 4 + 4 + 3
            return copc[:z_high] + bytes([copc[z_high] ^ 0x5A]) + copc[z_high + 1:]
    raise ValueError("a COPC file without points")


# (what runs, arguments for the damaged file and the lab, what the user reads: the whole text,
# or its beginning when it ends with "…"): every route that decodes the points of a COPC file.
# The chunk check names the fault before a decoder sizes anything by it.
DAMAGED = "「damaged.copc.laz」"
CHUNK_ROUTES: list[tuple[str, str, Callable[[Path, Path], dict], str]] = [
    *[(f"export {fmt}", "run_export", lambda src, root, fmt=fmt: {
        "input": str(src), "output": str(root / f"out.{fmt}"), "format": fmt, "origin": [0, 0, 0], "groups": []},
       f"エクスポート失敗: {DAMAGED}の圧縮された点データが壊れています") for fmt in ("copc", "las", "laz", "e57")],
    *[(f"process {op}", "run_process", lambda src, root, op=op, overlay=overlay: {
        "input": str(src), "op": op, "params": {}, "origin": [0, 0, 0], "groups": [], "overlayOut": overlay}, message)
      for op, overlay, message in [
          ("bake", True, f"処理失敗: {DAMAGED}の圧縮された点データが壊れています"),
          ("dedup", True, f"処理失敗: {DAMAGED}を読めません（節の圧縮データが壊れています）"),
          ("denoise", True, f"処理失敗: {DAMAGED}を読めません（節の圧縮データが壊れています）"),
          ("ground", False, f"処理失敗: {DAMAGED}を読めません（節の圧縮データが壊れています）"),
          ("segment", True, f"{DAMAGED}の圧縮された点データが壊れています")]],
    ("import check", "run_import_check", lambda src, root: {"inputs": [str(src)]},
     "damaged.copc.laz: ファイルが壊れているか途中で切れています（点データを読めません）。"),
    ("import", "run_import", lambda src, root: {"inputs": [str(src), str(root / "sound.laz")],
                                                "projectPath": str(root / "site.pcproj")},
     "damaged.copc.laz: ファイルが壊れているか途中で切れています（点データを読めません）。"),
]


def copc_with_a_lying_chunk(lab: Lab) -> list[str]:
    faults: list[str] = []
    sound = lab.root / "sound.laz"
    subprocess.run([sys.executable, str(REPO / "tools" / "synthcloud"), "--points", "3000", "--seed", "7", str(sound)],
                   check=True, capture_output=True)
    status, out, err = lab.run("run_import", {"inputs": [str(sound)], "projectPath": str(lab.root / "made.pcproj")})
    if status != 0:
        return [f"the sound file was not imported: {out or err}"]
    src = lab.root / "damaged.copc.laz"
    src.write_bytes(lying_chunk(Path(json.loads(out)["copc"]).read_bytes()))
    for what, name, args, message in CHUNK_ROUTES:
        status, out, err = lab.run(name, args(src, lab.root))
        reply = json.loads(out) if out.startswith("{") else {}
        said = " / ".join(reply.get("errors") or []) if name == "run_import_check" else reply.get("error") or err
        told = said.startswith(message[:-1]) if message.endswith("…") else said == message
        if reply.get("ok") is not False and status == 0 or not told:
            faults.append(f"{what}: status {status}, message [{said or out}], wanted [{message}]")
    return faults


MOUNTED = {saves_into_a_read_only_folder, save_onto_a_full_disk, copc_copied_into_a_full_cache,
           laz_converted_into_a_nearly_full_cache, import_into_a_read_only_cache, save_rebuilt_through_a_full_cache, copc_extracted_into_a_full_cache,
           job_file_onto_a_full_cache}
CASES = [saves_into_a_read_only_folder, text_file_opened_as_project, save_onto_a_full_disk,
         copc_copied_into_a_full_cache, laz_converted_into_a_nearly_full_cache, import_into_a_read_only_cache, save_rebuilt_through_a_full_cache,
         copc_extracted_into_a_full_cache, job_file_onto_a_full_cache,
         compressed_overlay_beside_a_stored_copc, members_beyond_what_they_can_be,
         copc_with_a_lying_chunk]


def run_checks(cases: list[Callable], mounted: set[Callable], lab: Callable[[Path, Path], object], **paths: str) -> int:
    """A check's whole run: its command line (`--cmd LUMIVEX_CMD` and a `--NAME PATH` for each
    of `paths`, NAME -> help), then each case, `case(lab(cmd, folder), *paths)`, in a scratch
    folder of its own; says which failed. A case gives its faults, or why it is skipped. One
    that mounts file systems is skipped where no mount namespace can be had."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    for name, meaning in paths.items():
        parser.add_argument(f"--{name}", type=Path, required=True, help=meaning)
    args = parser.parse_args()
    given = [getattr(args, name).resolve() for name in paths]
    namespaces = subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
    failed = 0
    for case in cases:
        with tempfile.TemporaryDirectory() as tmp:
            if case in mounted and not namespaces:
                print(f"SKIP {case.__name__}: no mount namespace (unshare -rm) here")
                continue
            faults = case(lab(args.cmd.resolve(), Path(tmp).resolve()), *given)
            shutil.rmtree(tmp, ignore_errors=True)
        if isinstance(faults, str):
            print(f"SKIP {case.__name__}: {faults}")
            continue
        for fault in faults:
            print(f"FAIL {case.__name__}: {fault}")
        failed += bool(faults)
    print(f"{len(cases) - failed} of {len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(run_checks(CASES, MOUNTED, Lab))
