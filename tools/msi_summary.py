#!/usr/bin/env python3
"""Gives an MSI that wixl made the summary information a reproducible build needs, in place:

  - its creation and last-save times become SOURCE_DATE_EPOCH (wixl writes the time it ran);
  - its package code (the revision number) becomes a UUID named by the package's own bytes (wixl draws a random
    one, and ignores Package/@Id): identical packages get the same code, and any package that differs by one byte
    gets another, which is all that Windows Installer asks of it.

  tools/msi_summary.py MSI [--epoch SECONDS]

Without --epoch the times are left as they are. The file's structure is not touched: the values are rewritten
where they lie, at their own sizes, in the SummaryInformation stream of the compound file.
"""

import argparse
import hashlib
import struct
import sys
import uuid

SIGNATURE = bytes.fromhex("d0cf11e0a1b11ae1")
END_OF_CHAIN = 0xFFFFFFFE
STREAM_NAME = "\x05SummaryInformation"
PID_REVISION_NUMBER = 9
PID_CREATE_TIME = 12
PID_LAST_SAVE_TIME = 13
VT_LPSTR = 30
VT_FILETIME = 64
# Seconds from 1601-01-01, where FILETIME counts from in 100 ns steps, to 1970-01-01.
FILETIME_EPOCH_OFFSET = 11644473600
# The namespace of package codes made here: any fixed UUID would do; this is the product's UpgradeCode.
PACKAGE_CODE_NAMESPACE = uuid.UUID("5D2EA19E-8928-4619-B1AD-F4EB407140B5")


class CompoundFile:
    """Just enough of the compound file format to find where a small stream's bytes lie in the file."""

    def __init__(self, data: bytes):
        if data[:8] != SIGNATURE:
            raise ValueError("not a compound file (no OLE signature)")
        self.data = data
        self.sector_size = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini_sector_size = 1 << struct.unpack_from("<H", data, 0x20)[0]
        (first_directory, _, self.mini_cutoff, first_mini_fat, mini_fat_count, first_difat,
         difat_count) = struct.unpack_from("<7I", data, 0x30)
        fat_sectors = list(struct.unpack_from("<109I", data, 0x4C))
        per_sector = self.sector_size // 4
        sector = first_difat
        for _ in range(difat_count):
            entries = struct.unpack_from(f"<{per_sector}I", data, self.offset(sector))
            fat_sectors += entries[:-1]
            sector = entries[-1]
        self.fat = []
        for fat_sector in fat_sectors[:struct.unpack_from("<I", data, 0x2C)[0]]:
            self.fat += struct.unpack_from(f"<{per_sector}I", data, self.offset(fat_sector))
        self.mini_fat = []
        if mini_fat_count:
            for sector in self.chain(first_mini_fat):
                self.mini_fat += struct.unpack_from(f"<{per_sector}I", data, self.offset(sector))
        directory = b"".join(self.sector(s) for s in self.chain(first_directory))
        self.entries = [directory[i:i + 128] for i in range(0, len(directory), 128)]
        root = self.entries[0]
        self.mini_stream_sectors = self.chain(struct.unpack_from("<I", root, 0x74)[0])

    def offset(self, sector: int) -> int:
        return (sector + 1) * self.sector_size

    def sector(self, sector: int) -> bytes:
        return self.data[self.offset(sector):self.offset(sector) + self.sector_size]

    def chain(self, first: int, fat=None) -> list:
        fat = self.fat if fat is None else fat
        sectors, sector = [], first
        while sector != END_OF_CHAIN:
            if sector >= len(fat) or len(sectors) > len(fat):
                raise ValueError("broken sector chain")
            sectors.append(sector)
            sector = fat[sector]
        return sectors

    def stream_offsets(self, name: str) -> list:
        """The file offset of each byte of the stream NAME, in order."""
        for entry in self.entries:
            name_length = struct.unpack_from("<H", entry, 0x40)[0]
            if entry[0x42] == 2 and entry[:max(name_length - 2, 0)].decode("utf-16-le") == name:
                start = struct.unpack_from("<I", entry, 0x74)[0]
                size = struct.unpack_from("<I", entry, 0x78)[0]
                break
        else:
            raise ValueError(f"no stream {name!r}")
        offsets = []
        if size < self.mini_cutoff:
            per_sector = self.sector_size // self.mini_sector_size
            for mini in self.chain(start, self.mini_fat):
                base = self.offset(self.mini_stream_sectors[mini // per_sector])
                base += (mini % per_sector) * self.mini_sector_size
                offsets += range(base, base + self.mini_sector_size)
        else:
            for sector in self.chain(start):
                offsets += range(self.offset(sector), self.offset(sector) + self.sector_size)
        if len(offsets) < size:
            raise ValueError(f"stream {name!r} is shorter than its size")
        return offsets[:size]


def summary_properties(stream: bytes) -> dict:
    """PID -> (offset in the stream of the value's type, type) of the property set's first section."""
    if struct.unpack_from("<H", stream, 0)[0] != 0xFFFE:
        raise ValueError("the summary information is not a property set")
    section = struct.unpack_from("<I", stream, 0x2C)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    properties = {}
    for index in range(count):
        pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * index)
        properties[pid] = (section + offset, struct.unpack_from("<H", stream, section + offset)[0])
    return properties


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("msi")
    parser.add_argument("--epoch", type=int, help="the times to write, seconds since 1970 (SOURCE_DATE_EPOCH)")
    args = parser.parse_args()

    with open(args.msi, "rb") as file:
        data = bytearray(file.read())
    offsets = CompoundFile(bytes(data)).stream_offsets(STREAM_NAME)
    stream = bytearray(data[o] for o in offsets)
    properties = summary_properties(bytes(stream))

    def put(at: int, value: bytes) -> None:
        for index, byte in enumerate(value):
            stream[at + index] = byte
            data[offsets[at + index]] = byte

    if args.epoch is not None:
        filetime = (args.epoch + FILETIME_EPOCH_OFFSET) * 10_000_000
        for pid in (PID_CREATE_TIME, PID_LAST_SAVE_TIME):
            at, kind = properties.get(pid, (None, None))
            if kind != VT_FILETIME:
                raise ValueError(f"summary property {pid} is not a FILETIME")
            put(at + 4, struct.pack("<Q", filetime))

    at, kind = properties.get(PID_REVISION_NUMBER, (None, None))
    if kind != VT_LPSTR:
        raise ValueError("the summary information has no revision number (package code)")
    length = struct.unpack_from("<I", stream, at + 4)[0]
    # "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its NUL: the new code takes the place of the old at its size.
    if length != 39:
        raise ValueError(f"unexpected package code of {length} bytes")
    put(at + 8, b"{" + b"0" * 36 + b"}\0")
    code = uuid.uuid5(PACKAGE_CODE_NAMESPACE, hashlib.sha256(data).hexdigest())
    put(at + 8, b"{" + str(code).upper().encode("ascii") + b"}\0")

    with open(args.msi, "r+b") as file:
        file.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
