"""The segment file: layout, read back by the edit core, and complete-or-untouched writes."""

import json
import os
import struct

import numpy as np
import pytest
import segment
import tavrel

PARAMS = {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}


def write(path, labels, ptree=(0, 1, 1), ppar=(-1, 0, -1)):
    nodes = [["0-0-0-0", 0, len(labels)]]
    segment.write_seg(str(path), np.asarray(labels, np.uint32), nodes, list(ptree), list(ppar), 2, PARAMS)


@pytest.mark.parametrize("labels", [[0, 1, 2, segment.NONE, 1], [segment.NONE], []])
def test_layout_and_read_back(tmp_path, labels):
    path = tmp_path / "a.seg"
    write(path, labels)
    data = path.read_bytes()
    magic, version, hlen = data[:4], *struct.unpack_from("<II", data, 4)
    header = json.loads(data[12:12 + hlen])
    assert (magic, version, len(data)) == (b"PCSG", 1, 12 + hlen + 4 * len(labels))
    assert list(header) == ["points", "nodes", "pieces", "trees", "pieceTree", "pieceParent", "params"]
    assert header["params"] == PARAMS and ", " in data[12:12 + hlen].decode() and "\n" not in data[12:12 + hlen].decode()
    assert tavrel.read_seg(str(path), len(labels)).tolist() == labels


def test_failed_write_keeps_the_old_file(tmp_path, monkeypatch):
    path = tmp_path / "a.seg"
    write(path, [0, 1])
    before = path.read_bytes()

    def fail(*_):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", fail)
    with pytest.raises(OSError):
        write(path, [1, 1, 1])
    assert path.read_bytes() == before
    assert not os.path.exists(str(path) + ".tmp")


def test_missing_folder_leaves_nothing(tmp_path):
    path = tmp_path / "missing" / "a.seg"
    with pytest.raises(OSError):
        write(path, [0])
    assert not path.exists() and not os.path.exists(str(path) + ".tmp")


def test_planted_link_at_the_temporary_name_is_not_followed(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    path = tmp_path / "a.seg"
    os.symlink(victim, str(path) + ".tmp")
    write(path, [0, 1])
    assert victim.read_bytes() == b"keep"
    assert tavrel.read_seg(str(path), 2).tolist() == [0, 1]
