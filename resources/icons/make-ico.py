#!/usr/bin/env python3
"""Writes launcher.ico, the Windows icon group, from the committed PNGs.

Each image is stored as the PNG it is (Windows Vista and later read PNG
entries), largest last as Windows' own icons order them.
"""
import struct
from pathlib import Path

here = Path(__file__).resolve().parent
sizes = [16, 32, 48, 64, 128, 256]
images = [(here / f"launcher-{s}.png").read_bytes() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    side = 0 if size == 256 else size  # 0 stands for 256
    entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
(here / "launcher.ico").write_bytes(header + entries + b"".join(images))
