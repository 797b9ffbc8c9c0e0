#!/usr/bin/env python3
"""Builds shaped like a desktop game's fat jar, and what an update between two of them fetches.

  jars.py make DIR [--seed N] [--size MB] [--shape "KEY=VALUE ..."]
      writes into DIR the builds of the update mode's pairs (cells.PAIRS) and pairs.json, and
      prints each pair's new bytes
  jars.py new-bytes INSTALLED PUBLISHED
      prints what an update from INSTALLED to PUBLISHED must fetch

A build holds many small classes (compressible like class files), some resources, natives (half
compressible), sound effects, music and sprite atlases (incompressible, as Ogg and PNG are),
deflated entry by entry with zlib as the jar tool writes them: a stored META-INF/ with the jar's
0xCAFE extra field first, the manifest, a stored entry for every folder, and by default each
deflated entry's sizes and CRC-32 in a data descriptor after its data instead of in its local
header. The builds made from one seed, size and shape are always the same bytes:

  old.jar      the installed edge build
  new.jar      the next edge build: every timestamp changed, a few percent of the classes changed,
               added or removed, one atlas and the manifest changed
  release.jar  a release jump from old.jar: about 40 % of the entries of every kind changed
  level.jar    new.jar's entries compressed at another level
  notzip.jar   random bytes, no zip
  other.jar    the other edition's build: another seed, nothing in common
  damaged.jar  old.jar with bytes in the data of a few entries overwritten, its directory intact

An update's new bytes are what it cannot take from the installed build: the data of every entry
the installed build has not (the same method, CRC-32 and sizes in its central directory), every
local header and data descriptor (a timestamp lives there) and the central directory with its end
record. The ranges are the runs of those bytes in the published build.
"""

import argparse
import dataclasses
import hashlib
import itertools
import json
import os
import random
import struct
import sys
import zipfile
import zlib

MB = 1000 * 1000
# Bump when the builds' bytes change for the same seed, size and shape: the cached ones go stale.
GENERATION = 1


@dataclasses.dataclass(frozen=True)
class Shape:
    """What a build of 100 MB holds; a build of another size scales the counts and the bytes."""
    classes: int = 2600
    class_mb: float = 36.0       # uncompressed; deflates about 2.2 times
    resources: int = 150
    resource_mb: float = 3.0
    natives: int = 12
    native_mb: float = 16.0
    sounds: int = 160
    sound_mb: float = 16.0
    music: int = 10
    music_mb: float = 36.0
    atlases: int = 10
    atlas_mb: float = 22.0
    edge_changed: float = 0.03   # of the classes
    edge_added: float = 0.005
    edge_removed: float = 0.003
    edge_atlases: int = 1
    release_changed: float = 0.4  # of the entries of every kind
    release_added: float = 0.05
    release_removed: float = 0.03
    level: int = 6
    other_level: int = 1
    descriptors: int = 1
    damaged_entries: int = 5

    @classmethod
    def parse(cls, text):
        """A shape from "KEY=VALUE ..." words over the defaults; ValueError names a wrong word."""
        fields = {f.name: f.type for f in dataclasses.fields(cls)}
        values = {}
        for word in text.split():
            key, _, value = word.partition("=")
            if key not in fields:
                raise ValueError(f"no shape key '{key}' (keys: {', '.join(fields)})")
            try:
                values[key] = (int if fields[key] in (int, "int") else float)(value)
            except ValueError:
                raise ValueError(f"shape {key} is a number, not '{value}'") from None
            if values[key] < 0:
                raise ValueError(f"shape {key} is not negative")
        return cls(**values)


# The kinds of entry: where they live, how their bytes look, and their share of a build.
KINDS = (
    # name, folder, suffix, content, count field, MB field
    ("class", "com/kestro/tollivane", ".class", "code", "classes", "class_mb"),
    ("resource", "assets/data", ".json", "text", "resources", "resource_mb"),
    ("native", "natives", ".so", "native", "natives", "native_mb"),
    ("sound", "assets/sounds", ".ogg", "noise", "sounds", "sound_mb"),
    ("music", "assets/music", ".ogg", "noise", "music", "music_mb"),
    ("atlas", "assets/atlas", ".png", "noise", "atlases", "atlas_mb"),
)


@dataclasses.dataclass
class Entry:
    name: str
    kind: str
    data: bytes


class Content:
    """Deterministic bytes of each look for one edition: class files and text are slices of a
    pool of identifiers and short codes, drawn with skewed weights so that they deflate as class
    files do; noise is random, as compressed audio and images are to deflate."""

    def __init__(self, rng):
        self.rng = rng
        syllables = [rng.choice("bcdfghklmnprstvz") + rng.choice("aeiou") + rng.choice(
            ["", "n", "r", "s", "l"]) for _ in range(200)]
        self.words = ["".join(rng.choices(syllables, k=rng.randint(1, 4))) for _ in range(2000)]
        tokens = [w.encode() for w in self.words]
        tokens += [f"L{'/'.join(rng.sample(self.words, 3))};".encode() for _ in range(400)]
        tokens += [bytes(rng.choices(range(256), k=rng.randint(1, 4))) for _ in range(1500)]
        rng.shuffle(tokens)
        weights = list(itertools.accumulate(1 / (i + 1) ** 0.9 for i in range(len(tokens))))
        self.code_pool = b"".join(rng.choices(tokens, cum_weights=weights, k=600_000))
        text = [w.encode() for w in self.words] + [b" ", b"\n  ", b'": "', b'",\n', b"{", b"}"]
        self.text_pool = b" ".join(rng.choices(text, k=300_000))

    def slice(self, pool, size):
        if size >= len(pool):
            pool = pool * (size // len(pool) + 1)
        start = self.rng.randrange(len(pool) - size + 1)
        return pool[start:start + size]

    def make(self, look, size):
        if look == "code":
            return b"\xca\xfe\xba\xbe\x00\x00\x00\x34" + self.slice(self.code_pool, size)
        if look == "text":
            return self.slice(self.text_pool, size)
        if look == "native":
            # Code and data that does not deflate, in turns.
            return b"".join(self.slice(self.code_pool, 4096) if i % 2 else self.rng.randbytes(
                4096) for i in range(size // 4096 + 1))[:size]
        return self.rng.randbytes(size)


def edition(seed, size_mb, shape):
    """One build's entries, in the jar's order, from the seed: (entries, content maker)."""
    rng = random.Random(seed)
    content = Content(rng)
    scale = size_mb / 100
    entries = []
    packages = [f"{w}" for w in rng.sample(content.words, 40)]
    for name, folder, suffix, look, count_field, mb_field in KINDS:
        count = max(1, round(getattr(shape, count_field) * scale))
        total = getattr(shape, mb_field) * scale * MB
        weights = [rng.lognormvariate(0, 0.8) for _ in range(count)]
        names = set()
        for weight in weights:
            size = max(64, int(total * weight / sum(weights)))
            base = rng.choice(content.words).capitalize() + rng.choice(content.words)
            where = f"{folder}/{rng.choice(packages)}" if look in ("code", "text") else folder
            entry_name = f"{where}/{base}{suffix}"
            while entry_name in names:
                entry_name = f"{where}/{base}{len(names)}{suffix}"
            names.add(entry_name)
            entries.append(Entry(entry_name, name, content.make(look, size)))
    return entries, content


def manifest(build):
    return (f"Manifest-Version: 1.0\r\nMain-Class: com.kestro.tollivane.desktop.Launcher\r\n"
            f"Implementation-Version: {build}\r\n\r\n").encode()


def changed(entries, content, rng, share, kinds, added, removed, keep_size=True):
    """A copy of `entries` with `share` of those of `kinds` given new bytes (of about the same
    size), `added` of them added beside others of their kind and `removed` left out."""
    looks = {k[0]: k[3] for k in KINDS}
    names = {e.name for e in entries}
    result = []
    for entry in entries:
        if entry.kind in kinds and rng.random() < removed:
            continue
        if entry.kind in kinds and rng.random() < share:
            size = int(len(entry.data) * rng.uniform(0.9, 1.1)) if keep_size else len(entry.data)
            entry = Entry(entry.name, entry.kind, content.make(looks[entry.kind], size))
        result.append(entry)
        name = entry.name.replace(".", "Ext.", 1)
        if entry.kind in kinds and rng.random() < added and name not in names:
            names.add(name)
            result.append(Entry(name, entry.kind, content.make(looks[entry.kind],
                                                               len(entry.data))))
    return result


def dos_time(year, month, day, hour, minute, second):
    return ((hour << 11) | (minute << 5) | (second // 2),
            ((year - 1980) << 9) | (month << 5) | day)


class Writer:
    """Writes jars as the jar tool does, deflating each distinct entry once per level."""

    def __init__(self):
        self.deflated = {}

    def deflate(self, data, level):
        key = (hashlib.sha1(data).digest(), level)
        if key not in self.deflated:
            compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
            self.deflated[key] = compressor.compress(data) + compressor.flush()
        return self.deflated[key]

    def write(self, path, entries, when, level, descriptors, build):
        """A jar of META-INF/, the manifest, the folders and `entries` sorted by name."""
        folders = sorted({e.name.rsplit("/", 1)[0] + "/" for e in entries} | {
            "/".join(e.name.split("/")[:i]) + "/" for e in entries
            for i in range(1, e.name.count("/"))})
        items = [("META-INF/", None, b"\xfe\xca\x00\x00"), ("META-INF/MANIFEST.MF",
                                                               manifest(build), b"")]
        items += sorted([(f, None, b"") for f in folders] + [(e.name, e.data, b"") for e in
                                                             entries])
        if len(items) >= 0xFFFF:
            raise ValueError("too many entries for a zip without zip64")
        time_field, date_field = dos_time(*when)
        local, central = [], []
        offset = 0
        for name, data, extra in items:
            raw = name.encode()
            if data is None:
                method, flags, crc, body, size = 0, 0, 0, b"", 0
            else:
                method, crc, size = 8, zlib.crc32(data), len(data)
                body = self.deflate(data, level)
                flags = 0x08 if descriptors else 0
            version = 20 if method == 8 else 10
            in_header = (0, 0, 0) if flags & 0x08 else (crc, len(body), size)
            header = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, time_field,
                                 date_field, *in_header, len(raw), len(extra)) + raw + extra
            descriptor = struct.pack("<IIII", 0x08074B50, crc, len(body), size) if (
                flags & 0x08) else b""
            local.append(header + body + descriptor)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, version, flags,
                                       method, time_field, date_field, crc, len(body), size,
                                       len(raw), len(extra), 0, 0, 0, 0, offset) + raw + extra)
            offset += len(local[-1])
        directory = b"".join(central)
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(items), len(items), len(directory),
                          offset, 0)
        if offset + len(directory) >= 0xFFFFFFFF:
            raise ValueError("too large for a zip without zip64")
        with open(path, "wb") as f:
            f.writelines(local)
            f.write(directory + end)


def damage(source, target, rng, count):
    """A copy of `source` with 4 KiB (or less) of random bytes over the middle of the data of
    `count` of its largest entries; the headers and the directory stay as they were."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    with zipfile.ZipFile(source) as jar:
        largest = sorted(jar.infolist(), key=lambda i: i.compress_size, reverse=True)[:count]
    for info in largest:
        name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
        start = info.header_offset + 30 + name_length + extra_length
        length = min(4096, info.compress_size // 2)
        at = start + info.compress_size // 4
        data[at:at + length] = rng.randbytes(length)
    with open(target, "wb") as f:
        f.write(data)


def make(folder, seed, size_mb, shape):
    """Writes the builds and pairs.json into `folder`; returns what pairs.json holds."""
    os.makedirs(folder, exist_ok=True)
    writer = Writer()
    old, content = edition(seed, size_mb, shape)
    rng = random.Random(seed * 7919 + 1)
    new = changed(old, content, rng, shape.edge_changed, ("class",), shape.edge_added,
                  shape.edge_removed)
    atlases = [i for i, e in enumerate(new) if e.kind == "atlas"]
    for i in rng.sample(atlases, min(shape.edge_atlases, len(atlases))):
        new[i] = Entry(new[i].name, "atlas", content.make("noise", len(new[i].data)))
    release = changed(old, content, rng, shape.release_changed, [k[0] for k in KINDS],
                      shape.release_added, shape.release_removed)
    other, _ = edition(seed + 1_000_003, size_mb, shape)
    jars = {
        "old": (old, (2026, 11, 20, 9, 14, 32), shape.level, "126"),
        "new": (new, (2026, 12, 1, 14, 23, 10), shape.level, "127"),
        "release": (release, (2026, 12, 5, 11, 2, 44), shape.level, "105.0"),
        "level": (new, (2026, 12, 1, 14, 23, 10), shape.other_level, "127"),
        "other": (other, (2026, 11, 28, 16, 40, 2), shape.level, "104.9"),
    }
    for name, (entries, when, level, build) in jars.items():
        writer.write(os.path.join(folder, f"{name}.jar"), entries, when, level,
                     shape.descriptors, build)
    with open(os.path.join(folder, "notzip.jar"), "wb") as f:
        f.write(rng.randbytes(os.path.getsize(os.path.join(folder, "old.jar"))))
    damage(os.path.join(folder, "old.jar"), os.path.join(folder, "damaged.jar"), rng,
           shape.damaged_entries)
    from cells import PAIRS  # noqa: PLC0415 (cells imports this module to check shapes)
    pairs = {}
    for pair, (installed, published, _, _) in PAIRS.items():
        pairs[pair] = dict(installed=f"{installed}.jar", published=f"{published}.jar",
                           **new_bytes(os.path.join(folder, f"{installed}.jar"),
                                       os.path.join(folder, f"{published}.jar")))
    with open(os.path.join(folder, "pairs.json"), "w", encoding="utf-8") as f:
        json.dump({"seed": seed, "size_mb": size_mb, "shape": dataclasses.asdict(shape),
                   "generation": GENERATION, "pairs": pairs}, f, indent=1)
        f.write("\n")
    return pairs


def reusable_entries(path):
    """The installed build's entries as (method, CRC-32, compressed size, size); none when it is
    not a zip that Python's zipfile reads."""
    try:
        with zipfile.ZipFile(path) as jar:
            return {(i.compress_type, i.CRC, i.compress_size, i.file_size)
                    for i in jar.infolist() if i.compress_size > 0}
    except (zipfile.BadZipFile, OSError, ValueError):
        return set()


def new_bytes(installed, published):
    """What an update from `installed` to `published` fetches: {"build_bytes", "entries",
    "new_bytes", "ranges"}, as the module's header defines them."""
    have = reusable_entries(installed)
    size = os.path.getsize(published)
    with open(published, "rb") as f, zipfile.ZipFile(published) as jar:
        infos = sorted(jar.infolist(), key=lambda i: i.header_offset)
        directory = jar.start_dir
        needed = []
        for info in infos:
            f.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", f.read(4))
            data_start = info.header_offset + 30 + name_length + extra_length
            data_end = data_start + info.compress_size
            end = data_end
            if info.flag_bits & 0x08:
                f.seek(data_end)
                end += 16 if f.read(4) == b"PK\x07\x08" else 12
            needed.append((info.header_offset, data_start))
            if (info.compress_type, info.CRC, info.compress_size, info.file_size) not in have:
                needed.append((data_start, data_end))
            needed.append((data_end, end))
    needed.append((directory, size))
    runs = []
    for start, end in needed:
        if end <= start:
            continue
        if runs and runs[-1][1] == start:
            runs[-1][1] = end
        else:
            runs.append([start, end])
    return {"build_bytes": size, "entries": len(infos),
            "new_bytes": sum(e - s for s, e in runs), "ranges": len(runs)}


def describe(pair, figures):
    return (f"{pair}: {figures['build_bytes']:,} bytes, {figures['entries']:,} entries; new "
            f"{figures['new_bytes']:,} bytes ({100 * figures['new_bytes'] / figures['build_bytes']:.2f} %) "
            f"in {figures['ranges']:,} ranges")


def cached(cache, seed, size_mb, shape_text):
    """The builds for a seed, size and shape, made once into a folder of `cache` named by them:
    (folder, pairs)."""
    shape = Shape.parse(shape_text)
    key = hashlib.sha1(json.dumps([GENERATION, seed, size_mb, dataclasses.asdict(shape)])
                       .encode()).hexdigest()[:12]
    folder = os.path.join(cache, f"seed{seed}-{size_mb}mb-{key}")
    try:
        with open(os.path.join(folder, "pairs.json"), encoding="utf-8") as f:
            return folder, json.load(f)["pairs"]
    except (OSError, ValueError, KeyError):
        return folder, make(folder, seed, size_mb, shape)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    making = commands.add_parser("make", help="write the builds and pairs.json into DIR")
    making.add_argument("dir")
    making.add_argument("--seed", type=int, default=1)
    making.add_argument("--size", type=float, default=100, help="about so many MB (100)")
    making.add_argument("--shape", default="", help="KEY=VALUE words: " + ", ".join(
        f"{f.name} ({f.default})" for f in dataclasses.fields(Shape)))
    counting = commands.add_parser("new-bytes", help="what an update fetches")
    counting.add_argument("installed")
    counting.add_argument("published")
    args = parser.parse_args(argv)
    if args.command == "make":
        try:
            shape = Shape.parse(args.shape)
        except ValueError as error:
            parser.error(str(error))
        for pair, figures in make(args.dir, args.seed, args.size, shape).items():
            print(describe(pair, figures))
    else:
        print(describe(os.path.basename(args.published), new_bytes(args.installed,
                                                                    args.published)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
