"""Python's zipfile as an independent reader and rewriter of bundles.

inspect BUNDLE: checks every member's CRC-32 and prints the members as one JSON line.
rewrite SRC DST METHOD: writes the members of SRC into DST compressed with METHOD.
"""
import json
import sys
import zipfile

METHODS: dict[str, int] = {
    "stored": zipfile.ZIP_STORED,
    "deflated": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


def data_offset(path: str, header_offset: int) -> int:
    with open(path, "rb") as f:
        f.seek(header_offset)
        header = f.read(30)
    name_len = int.from_bytes(header[26:28], "little")
    extra_len = int.from_bytes(header[28:30], "little")
    return header_offset + 30 + name_len + extra_len


def inspect(path: str) -> None:
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
        members = [
            {
                "name": info.filename,
                "offset": data_offset(path, info.header_offset),
                "size": info.file_size,
                "method": info.compress_type,
                "crc": info.CRC,
                "date_time": list(info.date_time),
                "mode": info.external_attr >> 16,
            }
            for info in archive.infolist()
        ]
    print(json.dumps({"bad": bad, "members": members}))


def rewrite(src: str, dst: str, method: str) -> None:
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", METHODS[method]) as zout:
        for info in zin.infolist():
            zout.writestr(info.filename, zin.read(info.filename))


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "inspect":
        inspect(argv[1])
    elif len(argv) == 4 and argv[0] == "rewrite":
        rewrite(argv[1], argv[2], argv[3])
    else:
        print("usage: zip_oracle.py inspect BUNDLE | rewrite SRC DST METHOD", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
