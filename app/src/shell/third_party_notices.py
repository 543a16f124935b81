"""Writes the notices of the components the program ships into its resources folder:
"third-party-summary.json" (the list the page's notices dialog shows: group, name,
version, licence) and "THIRD-PARTY-NOTICES.txt" (each component's licence text).

Versions and texts come from what is installed: the page's npm packages (bundled into
the program), the Debian libraries the program links, and every Python package of the
environment its tools run in (shipped whole, so nothing in it goes unlisted; what only the
tests use lives in another environment). Usage:
third_party_notices.py --repo DIR --python PYTHON --out DIR
"""
from __future__ import annotations

import argparse
import json
import subprocess
from pathlib import Path

PAGE_PACKAGES = ["three", "laz-perf"]
# Debian package -> (component, licence): the libraries the program links.
SYSTEM_LIBRARIES = {
    "libwebkit2gtk-4.1-0": ("WebKitGTK", "LGPL-2.1+ / BSD-2-Clause"),
    "libgtk-3-0": ("GTK 3", "LGPL-2.1+"),
    "libglib2.0-0": ("GLib / GIO", "LGPL-2.1+"),
    "libsoup-3.0-0": ("libsoup", "LGPL-2.1+"),
    "libbrotli1": ("Brotli", "MIT"),
    "zlib1g": ("zlib", "Zlib"),
    "libbz2-1.0": ("bzip2", "bzip2-1.0.6"),
    "liblzma5": ("XZ Utils (liblzma)", "0BSD / public domain"),
    "libzstd1": ("Zstandard", "BSD-3-Clause"),
    "libgomp1": ("GNU OpenMP runtime (libgomp)", "GPL-3.0+ with GCC Runtime Library Exception"),
    "nlohmann-json3-dev": ("JSON for Modern C++", "MIT"),
    "libnanoflann-dev": ("nanoflann", "BSD-2-Clause"),
}
# What venv puts into every environment to install into it; no tool imports them.
INSTALLERS = ["pip", "setuptools"]

PYTHON_METADATA = r"""
import json, sys
from importlib import metadata
out = []
for dist in sorted(metadata.distributions(), key=lambda d: d.metadata["Name"].lower()):
    meta = dist.metadata
    if meta["Name"].lower() in sys.argv[1:]:
        continue
    licence = meta.get("License-Expression") or meta.get("License") or ""
    if not licence or len(licence) > 80:
        classifiers = [c.split(" :: ")[-1] for c in meta.get_all("Classifier") or [] if c.startswith("License ::")]
        licence = " / ".join(classifiers) or licence.splitlines()[0] if licence else " / ".join(classifiers)
    texts = []
    for f in dist.files or []:
        base = f.name.upper()
        if base.startswith(("LICENSE", "LICENCE", "COPYING", "NOTICE")):
            try:
                texts.append(f.read_text())
            except (OSError, UnicodeDecodeError):
                pass
    out.append({"name": meta["Name"], "version": dist.version, "license": licence, "text": "\n".join(texts)})
print(json.dumps(out))
"""


def page_packages(repo: Path) -> list[dict]:
    entries = []
    for name in PAGE_PACKAGES:
        folder = repo / "node_modules" / name
        package = json.loads((folder / "package.json").read_text())
        texts = [p.read_text(errors="replace") for p in sorted(folder.glob("LICEN[CS]E*"))]
        entries.append({"group": "画面（ページ）", "name": name, "version": package["version"],
                        "license": package.get("license", ""), "text": "\n".join(texts)})
    return entries


def system_libraries() -> list[dict]:
    entries = []
    for package, (name, licence) in SYSTEM_LIBRARIES.items():
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout
        copyright_file = Path("/usr/share/doc") / package / "copyright"
        text = copyright_file.read_text(errors="replace") if copyright_file.exists() else ""
        entries.append({"group": "プログラム（ライブラリ）", "name": name, "version": version or "–", "license": licence, "text": text})
    return entries


def tool_packages(python: str) -> list[dict]:
    found = json.loads(subprocess.run([python, "-c", PYTHON_METADATA, *INSTALLERS], check=True, capture_output=True, text=True).stdout)
    return [{"group": "処理ツール（Python）", **entry} for entry in found]


def write_atomically(path: Path, text: str) -> None:
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(path)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", type=Path, required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    entries = page_packages(args.repo) + system_libraries() + tool_packages(args.python)
    args.out.mkdir(parents=True, exist_ok=True)
    summary = [{k: e[k] for k in ("group", "name", "version", "license")} for e in entries]
    write_atomically(args.out / "third-party-summary.json", json.dumps(summary, ensure_ascii=False, indent=1) + "\n")
    rule = "=" * 78
    body = [f"{rule}\n{e['name']} {e['version']} ({e['license']})\n{rule}\n{e['text'].strip() or '(licence text not found)'}\n" for e in entries]
    write_atomically(args.out / "THIRD-PARTY-NOTICES.txt",
                     "Lumivex に含まれるオープンソースソフトウェアのライセンス本文\n\n" + "\n".join(body))


if __name__ == "__main__":
    main()
