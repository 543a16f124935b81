"""CopcWriter: refusals, the file it lays out, and the statistics it keeps."""
from __future__ import annotations

import os
import signal
import struct
import subprocess
import sys
from pathlib import Path

import lazrs
import numpy as np
import pytest

import failure_texts
import heskin
from heskin import _lazrs, _writer

from .copc_files import new_layout, records, write_copc


def _put(rec: np.ndarray, at: int, dtype: str, values: np.ndarray | list) -> np.ndarray:
    """Write one field of every record (values as dtype) at byte offset `at`."""
    raw = np.asarray(values, dtype=dtype).view(np.uint8).reshape(len(rec), -1)
    rec[:, at : at + raw.shape[1]] = raw
    return rec


def _add(writer: heskin.CopcWriter, nodes: list) -> None:
    for key, rec in nodes:
        writer.add_node(key, rec)


REFUSED_AT_FINISH = {
    "no_nodes": [],
    "only_empty_nodes": [((0, 0, 0, 0), np.zeros((0, 30), np.uint8)), ((1, 0, 0, 0), [])],
}


@pytest.mark.parametrize("nodes", REFUSED_AT_FINISH.values(), ids=REFUSED_AT_FINISH.keys())
def test_finish_without_points_refuses_and_closes(tmp_path: Path, nodes: list) -> None:
    w = heskin.CopcWriter(tmp_path / "none.copc.laz", new_layout(6))
    _add(w, nodes)
    with pytest.raises(heskin.CopcError) as err:
        w.finish()
    assert err.value.args == ("書き出す点が1つも無い",)
    assert w.f.closed


WIDTH = {
    "rows_34_for_30": (np.zeros((10, 34), np.uint8), "レコード幅が layout と違う: shape=(10, 34) （point_len=30 を期待）"),
    "one_dimensional": (np.zeros(10, np.uint8), "レコード幅が layout と違う: shape=(10,) （point_len=30 を期待）"),
    "three_dimensional": (np.zeros((2, 30, 1), np.uint8), "レコード幅が layout と違う: shape=(2, 30, 1) （point_len=30 を期待）"),
    "not_uint8": (np.zeros((2, 30), np.int16), "レコードは uint8 が必須: dtype=int16"),
}


@pytest.mark.parametrize("bad, message", WIDTH.values(), ids=WIDTH.keys())
def test_add_node_refuses_records_and_stays_usable(tmp_path: Path, bad: np.ndarray, message: str) -> None:
    path = tmp_path / "w.copc.laz"
    good = records(6, 12, seed=3)
    w = heskin.CopcWriter(path, new_layout(6))
    w.add_node((0, 0, 0, 0), good)
    with pytest.raises(heskin.CopcError) as err:
        w.add_node((1, 0, 0, 0), bad)
    assert err.value.args == (message,)
    w.add_node((1, 1, 0, 0), good[:5])
    assert w.finish() == {"points": 17, "classes": _classes(good, good[:5]), "nodes": 2}
    layout = heskin.read_layout(path)
    assert [n["key"] for n in layout["nodes"]] == [(0, 0, 0, 0), (1, 1, 0, 0)]


def _classes(*recs: np.ndarray) -> dict[int, int]:
    values, counts = np.unique(np.concatenate([r[:, heskin.OFF_CLASSIFICATION] for r in recs]), return_counts=True)
    return {int(v): int(c) for v, c in zip(values, counts)}


def test_fixed_size_chunks_refused(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_lazrs, "compression_vlr", lambda pdrf, extra: lazrs.LazVlr.new_for_compression(pdrf, extra, False))
    path = tmp_path / "fixed.copc.laz"
    with pytest.raises(heskin.CopcError) as err:
        heskin.CopcWriter(path, new_layout(6))
    assert err.value.args == ("可変長チャンクの LazVlr を作れなかった",)
    assert path.exists() and path.stat().st_size == 0


def test_single_node_file_layout(tmp_path: Path) -> None:
    path = tmp_path / "one.copc.laz"
    write_copc(path, new_layout(7), [((0, 0, 0, 0), records(7, 33))])
    data = path.read_bytes()
    to_point, n_vlr = struct.unpack_from("<II", data, 96)
    table_at = struct.unpack_from("<q", data, to_point)[0]
    evlr_start, n_evlr = struct.unpack_from("<QI", data, 235)
    laz_len = struct.unpack_from("<H", data, 375 + 54 + 160 + 20)[0]
    assert n_vlr == 2 and to_point == 375 + 54 + 160 + 54 + laz_len
    assert n_evlr == 1 and evlr_start > table_at
    evlr = data[evlr_start : evlr_start + 60]
    assert evlr[2:18] == b"copc" + bytes(12) and struct.unpack_from("<HQ", evlr, 18) == (1000, 32)
    assert struct.unpack_from("<4iQii", data, evlr_start + 60) == (0, 0, 0, 0, to_point + 8, table_at - to_point - 8, 33)
    assert struct.unpack_from("<QQ", data, 375 + 54 + 40) == (evlr_start + 60, 32)
    assert len(data) == evlr_start + 60 + 32


def test_empty_nodes_do_not_move_chunks(tmp_path: Path) -> None:
    a, b = records(6, 40, seed=1), records(6, 7, seed=2)
    plain, padded = tmp_path / "plain.copc.laz", tmp_path / "padded.copc.laz"
    write_copc(plain, new_layout(6), [((1, 0, 0, 0), a), ((1, 1, 0, 0), b)])
    empty = np.zeros((0, 30), np.uint8)
    stats = write_copc(padded, new_layout(6), [((2, 0, 0, 0), empty), ((1, 0, 0, 0), a), ((2, 1, 0, 0), empty),
                                                ((1, 1, 0, 0), b), ((2, 2, 0, 0), empty)])  # fmt: skip
    assert stats["nodes"] == 2
    chunks = [(n["offset"], n["size"], n["count"]) for n in heskin.read_layout(plain)["nodes"]]
    assert [(n["offset"], n["size"], n["count"]) for n in heskin.read_layout(padded)["nodes"]] == chunks
    off, size = struct.unpack_from("<QQ", heskin.read_layout(padded)["copc_info"], 40)
    page = [struct.unpack_from("<4iQii", padded.read_bytes(), off + 32 * i) for i in range(size // 32)]
    assert [(e[:4], e[4:]) for e in page if e[6] == 0] == [
        ((2, 0, 0, 0), (0, 0, 0)), ((2, 1, 0, 0), (0, 0, 0)), ((2, 2, 0, 0), (0, 0, 0))
    ]  # fmt: skip
    assert [e[:4] for e in page] == [(2, 0, 0, 0), (1, 0, 0, 0), (2, 1, 0, 0), (1, 1, 0, 0), (2, 2, 0, 0)]


@pytest.mark.parametrize("scales", [(0.01, 0.5, 0.001), (-0.01, 2.0, -1e-3)], ids=["positive", "negative_scales"])
def test_bounds_classes_and_returns(tmp_path: Path, scales: tuple[float, float, float]) -> None:
    a, b = records(6, 50, seed=4), records(6, 30, seed=5)
    rng = np.random.default_rng(9)
    for rec in (a, b):
        _put(rec, heskin.OFF_X, "<i4", rng.integers(-(2**31), 2**31, (len(rec), 3), dtype=np.int32).ravel())
    layout = new_layout(6)
    layout["scales"] = scales
    stats = write_copc(tmp_path / "s.copc.laz", layout, [((0, 0, 0, 0), a), ((1, 0, 0, 0), b)])
    both = np.concatenate([a, b])
    xyz = both[:, :12].copy().view("<i4").astype(np.float64) * np.array(scales) + np.array(layout["offsets"])
    head = heskin.read_layout(tmp_path / "s.copc.laz")["header_bytes"]
    maxs_mins = struct.unpack_from("<6d", head, 179)
    assert maxs_mins == tuple(np.column_stack((xyz.max(axis=0), xyz.min(axis=0))).ravel())
    assert stats["classes"] == _classes(a, b) and list(stats["classes"]) == sorted(stats["classes"])
    returns = np.bincount(both[:, heskin.OFF_RETURN_FLAGS] & 15, minlength=16)
    assert struct.unpack_from("<15Q", head, 255) == tuple(returns[1:])


@pytest.mark.parametrize("legacy", [0, 5], ids=["no_legacy", "legacy"])
def test_legacy_counts_only_when_layout_has_them(tmp_path: Path, legacy: int) -> None:
    rec = records(6, 64, seed=6)
    layout = new_layout(6, legacy_count=legacy)
    marker = bytearray(layout["header_bytes"])
    marker[107:131] = bytes(range(1, 25))
    layout["header_bytes"] = bytes(marker)
    write_copc(tmp_path / "l.copc.laz", layout, [((0, 0, 0, 0), rec)])
    head = heskin.read_layout(tmp_path / "l.copc.laz")["header_bytes"]
    if legacy:
        returns = np.bincount(rec[:, heskin.OFF_RETURN_FLAGS] & 15, minlength=16)
        assert struct.unpack_from("<6I", head, 107) == (64, *map(int, returns[1:6]))
    else:
        assert head[107:131] == bytes(range(1, 25))


GPS = {
    "one_nan_in_a_node": ([[5.0, np.nan, 9.0], [7.0, 8.0]], (5.0, 9.0)),
    "all_nan_node_adds_nothing": ([[np.nan, np.nan], [3.0, 4.0]], (3.0, 4.0)),
    "every_time_nan": ([[np.nan], [np.nan, np.nan]], (np.inf, -np.inf)),
    "infinite_times_count": ([[-np.inf, 1.0], [np.inf]], (-np.inf, np.inf)),
}


# Node by node, or a batch at a time in the worker, whose statistics are taken over the batch.
@pytest.mark.parametrize("background", [False, True], ids=["node_by_node", "worker"])
@pytest.mark.parametrize("times, expected", GPS.values(), ids=GPS.keys())
def test_gps_range_ignores_nan_per_point(tmp_path: Path, times: list[list[float]], expected: tuple,
                                         background: bool) -> None:
    nodes = [((1, i, 0, 0), _put(records(6, len(t), seed=i), heskin.OFF_GPSTIME, "<f8", t)) for i, t in enumerate(times)]
    if background:
        w = heskin.CopcWriter(tmp_path / "g.copc.laz", new_layout(6), background=True)
        w.add_nodes([key for key, _ in nodes], [rec for _, rec in nodes])
        w.finish()
    else:
        write_copc(tmp_path / "g.copc.laz", new_layout(6), nodes)
    info = heskin.read_layout(tmp_path / "g.copc.laz")["copc_info"]
    assert struct.unpack_from("<2d", info, 56) == expected


def test_non_contiguous_records_are_written_whole(tmp_path: Path) -> None:
    rec = records(8, 40, extra=3, seed=7)
    write_copc(tmp_path / "nc.copc.laz", new_layout(8, extra=3), [((0, 0, 0, 0), rec[::3])])
    layout = heskin.read_layout(tmp_path / "nc.copc.laz")
    (_, got), = heskin.node_reader(tmp_path / "nc.copc.laz", layout)
    np.testing.assert_array_equal(got, rec[::3])


def test_user_id_written_back_as_utf8_cut_to_16(tmp_path: Path) -> None:
    layout = new_layout(6)
    layout["vlrs"].append({"user_id": "ab\ufffdc", "record_id": 7, "desc": b"d", "data": b"1"})
    layout["vlrs"].append({"user_id": "sixteen_chars_id", "record_id": 8, "desc": b"", "data": b"2"})
    write_copc(tmp_path / "u.copc.laz", layout, [((0, 0, 0, 0), records(6, 2))])
    vlrs = heskin.read_layout(tmp_path / "u.copc.laz")["vlrs"]
    assert vlrs[2]["user_id"] == "ab\ufffd\ufffd\ufffdc" and vlrs[2]["desc"] == b"d" + bytes(31)
    assert vlrs[3]["user_id"] == "sixteen_chars_id"


# Node sizes with empty nodes first, between and last; 0 = empty node.
# The last node's statistics are taken in several blocks of rows, the last one short.
BATCH_SIZES = [0, 40, 1, 0, 257, 3, 0, 0, 1000, 2, 0, 2 * _writer._STATISTICS_ROWS + 7]
# How add_nodes is called: slices of the node list, the rest by add_node.
BATCHINGS = {
    "one_batch": [slice(0, None)],
    "batches_and_single_nodes": [slice(2, 7), slice(7, 7), slice(8, 11)],
    "only_empty_nodes_in_a_batch": [slice(6, 8)],
}


def _batch_nodes(pdrf: int, extra: int) -> list:
    return [((1 + i // 8, i % 2, i // 2 % 2, i // 4 % 2), records(pdrf, n, extra, seed=i))
            for i, n in enumerate(BATCH_SIZES)]


# The worker process compresses add_nodes' batches while the caller goes on: the same file,
# also from a worker started ahead (its memory files grown only once it is taken).
@pytest.mark.parametrize("background, ahead", [(False, False), (True, False), (True, True)],
                         ids=["in_process", "worker", "worker_started_ahead"])
@pytest.mark.parametrize("batching", BATCHINGS.values(), ids=BATCHINGS.keys())
@pytest.mark.parametrize("pdrf, extra", [(6, 0), (7, 3), (8, 5)], ids=["f6", "f7_extra3", "f8_extra5"])
def test_add_nodes_writes_the_bytes_of_add_node_one_by_one(tmp_path: Path, pdrf: int, extra: int,
                                                            batching: list[slice], background: bool,
                                                            ahead: bool) -> None:
    nodes = _batch_nodes(pdrf, extra)
    for i, (_, rec) in enumerate(nodes):
        if len(rec):
            _put(rec, heskin.OFF_GPSTIME, "<f8", np.linspace(i, 2 * i + 1, len(rec)))
    single = tmp_path / "single.copc.laz"
    expected = write_copc(single, new_layout(pdrf, extra), nodes)
    batched = tmp_path / "batched.copc.laz"
    if ahead:
        heskin.start_compressor_ahead()
    w = heskin.CopcWriter(batched, new_layout(pdrf, extra), background=background)
    done = 0
    for part in batching:
        start, stop, _ = part.indices(len(nodes))
        _add(w, nodes[done:start])
        w.add_nodes([k for k, _ in nodes[start:stop]], [r for _, r in nodes[start:stop]])
        done = max(done, stop)
    _add(w, nodes[done:])
    assert w.finish() == expected
    assert batched.read_bytes() == single.read_bytes()


ADD_NODES_REFUSED = {
    "fewer_keys": ([(1, 0, 0, 0)], [records(6, 3), records(6, 4)], "キーとレコードの数が違う: keys=1 records=2"),
    "bad_width_after_a_good_one": ([(1, 0, 0, 0), (1, 1, 0, 0)], [records(6, 3), np.zeros((4, 34), np.uint8)],
                                   "レコード幅が layout と違う: shape=(4, 34) （point_len=30 を期待）"),
    "not_uint8": ([(1, 0, 0, 0)], [np.zeros((2, 30), np.int16)], "レコードは uint8 が必須: dtype=int16"),
}


@pytest.mark.parametrize("keys, recs, message", ADD_NODES_REFUSED.values(), ids=ADD_NODES_REFUSED.keys())
def test_add_nodes_refuses_before_writing_anything(tmp_path: Path, keys: list, recs: list, message: str) -> None:
    good = records(6, 12, seed=3)
    plain = tmp_path / "plain.copc.laz"
    write_copc(plain, new_layout(6), [((0, 0, 0, 0), good), ((2, 0, 0, 0), good[:5])])
    path = tmp_path / "refused.copc.laz"
    w = heskin.CopcWriter(path, new_layout(6))
    w.add_node((0, 0, 0, 0), good)
    with pytest.raises(heskin.CopcError) as err:
        w.add_nodes(keys, recs)
    assert err.value.args == (message,)
    w.add_nodes([(2, 0, 0, 0)], [good[:5]])
    w.finish()
    assert path.read_bytes() == plain.read_bytes()


def test_discard_closes_and_removes_the_partial_file(tmp_path: Path) -> None:
    path = tmp_path / "partial.copc.laz"
    w = heskin.CopcWriter(path, new_layout(6))
    w.add_nodes([(0, 0, 0, 0)], [records(6, 20)])
    w.discard()
    assert w.f.closed and not path.exists()


# How the worker dies, and what the write fails with: its signal, or memory where its end shows
# it (Rust aborts after saying that an allocation failed).
DEATHS = {"terminated": (signal.SIGTERM, b"", failure_texts.ProcessEnded),
          "aborted": (signal.SIGABRT, b"", failure_texts.ProcessEnded),
          "aborted-after-a-refused-allocation": (signal.SIGABRT, b"memory allocation of 264 bytes failed\n", MemoryError),
          "killed": (signal.SIGKILL, b"", failure_texts.ProcessEnded)}


@pytest.mark.parametrize("signal_number, said_before, failure", DEATHS.values(), ids=DEATHS.keys())
def test_a_dead_worker_fails_the_write_and_discard_removes_the_file(tmp_path: Path, signal_number: int,
                                                                    said_before: bytes, failure: type) -> None:
    path = tmp_path / "partial.copc.laz"
    w = heskin.CopcWriter(path, new_layout(6), background=True)
    w.add_nodes([(0, 0, 0, 0)], [records(6, 20)])
    os.write(w.worker.proc.ending.errors, said_before)
    w.worker.proc.send_signal(signal_number)
    with pytest.raises(failure) as raised:
        w.add_nodes([(1, 0, 0, 0)], [records(6, 20)])  # the batch before may come back failed here
        w.finish()
    if failure is failure_texts.ProcessEnded:
        assert raised.value.signal == signal_number
    w.discard()
    assert w.f.closed and not path.exists()


# Writes refused by the system, as a full disk refuses them, here by a file-size limit: the
# LAZ codec loses the system's error of the file it writes through unless the writer keeps it.
REFUSED_WRITE = """
import errno, resource, signal, sys
import heskin
from heskin.tests.copc_files import new_layout, records
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    w = heskin.CopcWriter(sys.argv[1], new_layout(6))
    w.add_node((0, 0, 0, 0), records(6, 5000))
    w.finish()
except OSError as e:
    print(errno.errorcode.get(e.errno))
"""


# The header and records reach the file when the codec flushes them; a node's chunk as the
# codec compresses it.
@pytest.mark.parametrize("limit", [400, 8192], ids=["header", "first_chunk"])
def test_a_write_the_system_refuses_leaves_as_its_error(tmp_path: Path, limit: int) -> None:
    run = subprocess.run([sys.executable, "-c", REFUSED_WRITE, str(tmp_path / "o.copc.laz"), str(limit)],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "EFBIG"), run.stderr[-2000:]


def _memory_files(name: str) -> int:
    fds = Path("/proc/self/fd")
    return sum(1 for fd in fds.iterdir() if name in _link(fd))


def _link(fd: Path) -> str:
    try:
        return str(fd.readlink())
    except OSError:  # the descriptor listing itself, closed again
        return ""


def test_a_worker_that_cannot_start_leaves_no_memory_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from heskin import _worker

    def refused(*args, **kwargs):
        raise OSError(24, "Too many open files")

    monkeypatch.setattr(_worker, "start", refused)
    before = _memory_files("heskin-batch")
    with pytest.raises(OSError):
        heskin.CopcWriter(tmp_path / "out.copc.laz", new_layout(6), background=True)
    assert _memory_files("heskin-batch") == before


# Started ahead and never taken (a conversion refused after its inspection): the workers end
# with their caller, before it does, and say nothing.
UNTAKEN = """
import heskin
from heskin import _worker
heskin.start_compressor_ahead()
heskin.start_chunk_reader_ahead()
print(*(proc.pid for proc, _ in _worker._ahead.values()))
"""


def test_workers_started_ahead_and_not_taken_end_quietly_with_their_caller() -> None:
    run = subprocess.run([sys.executable, "-c", UNTAKEN], capture_output=True, text=True, timeout=60)
    pids = [int(pid) for pid in run.stdout.split()]
    assert run.returncode == 0 and len(pids) == 2 and run.stderr == ""
    for pid in pids:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
