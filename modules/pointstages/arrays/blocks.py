"""Whole-column work over point arrays, a block of points at a time on several threads.

A block of every column involved stays in cache while each is read and written, where whole
strided columns would stream the arrays from memory once per column; numpy lets go of the GIL
while it copies and computes, so blocks (and the first touch of new arrays) run in parallel.
"""
from __future__ import annotations

import os
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

BLOCK: int = 65536
THREADS: int = min(8, len(os.sched_getaffinity(0)))


def by_blocks(n: int, block: Callable[[int, int], None]) -> None:
    """block(start, stop) for each block of n points; the first error of a block is raised."""
    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        for _ in pool.map(lambda at: block(at, min(at + BLOCK, n)), range(0, n, BLOCK)):
            pass
