#!/usr/bin/env python3
"""Measures how much damage Vok32w, Vok32wo, vok and par2 repair.

One seeded random HostFile is protected by each tool; par2 gets as much recovery data as
each Vok file holds, or as vok's Vok file and parity file together. Every run then damages
a copy of the HostFile in one seeded way (lost 4 KiB sectors, one burst, scattered bit
flips, and for vok unreadable sectors where a bad-sector shim is given), repairs it with
each tool and counts the runs whose repaired file equals the original. Writes tab-separated
tables for gnuplot: SET_KIND.tsv per damage kind, SET_tools.tsv and SET_setup.txt, where the
set "tools" (Vok32w, Vok32wo beside par2) keeps its old names: KIND.tsv, tools.tsv, setup.txt.

Usage: recovery_runs.py BUILD_DIR WORK_DIR OUT_DIR [--size-mib N] [--runs N] [--seed S]
                        [--sets tools,vok] [--bad-sector-shim LIB] [--kinds sectors,bursts,...]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import time
from pathlib import Path

MIB = 1 << 20
SECTOR = 4096

# Damage levels of each kind: lost sectors in percent of all sectors, burst lengths in
# bytes, bit flips per MiB.
SECTOR_RATES = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 3, 5]
BURST_LENGTHS = [1 << k for k in range(10, 21)]
FLIPS_PER_MIB = [1, 2, 4, 8, 16, 32, 64, 128, 256]

# par2 cuts a file into this many source blocks unless told otherwise.
PAR2_SOURCE_BLOCKS = 2000


def lose_sectors(rng, data, rate_percent):
    """Zero-fills a seeded choice of whole 4 KiB sectors, as a rescue copy of unreadable
    sectors holds them; at least one sector is lost."""
    sectors = len(data) // SECTOR
    count = max(1, round(sectors * rate_percent / 100))
    for sector in rng.sample(range(sectors), count):
        data[sector * SECTOR:(sector + 1) * SECTOR] = bytes(SECTOR)


def write_burst(rng, data, length):
    """Overwrites `length` bytes at a seeded offset with seeded garbage."""
    start = rng.randrange(len(data) - length + 1)
    data[start:start + length] = rng.randbytes(length)


def guaranteed_burst(parity_file):
    """The longest burst a parity file's stripes survive at any offset, from its header:
    (stripes x parity pieces per stripe - 1) pieces and one byte."""
    header = parity_file.read_bytes()[:64]
    piece, stripes, per_stripe = (int.from_bytes(header[at:at + 4], "little") for at in (12, 24, 32))
    return (stripes * per_stripe - 1) * piece + 1


def flip_bits(rng, data, per_mib):
    """Flips a seeded choice of distinct bits, `per_mib` for every MiB of the file."""
    count = round(per_mib * len(data) / MIB)
    for bit in rng.sample(range(len(data) * 8), count):
        data[bit >> 3] ^= 1 << (bit & 7)


def lost_sector_places(rng, size, rate_percent):
    """The sectors `lose_sectors` picks for the same seed, as sorted (offset, length) runs
    of adjacent ones."""
    sectors = size // SECTOR
    count = max(1, round(sectors * rate_percent / 100))
    places = []
    for sector in sorted(rng.sample(range(sectors), count)):
        if places and places[-1][0] + places[-1][1] == sector * SECTOR:
            places[-1] = (places[-1][0], places[-1][1] + SECTOR)
        else:
            places.append((sector * SECTOR, SECTOR))
    return places


def unreadable_sectors(rng, data, rate_percent):
    """Leaves the bytes as they are and returns the sectors `lose_sectors` would zero-fill for
    the same seed: a tool reads the file through a shim that fails every read touching them."""
    return lost_sector_places(rng, len(data), rate_percent)


DAMAGE_KINDS = [
    ("sectors", SECTOR_RATES, lose_sectors),
    ("bursts", BURST_LENGTHS, write_burst),
    ("flips", FLIPS_PER_MIB, flip_bits),
]

# Unreadable sectors need a shim that fails reads and a tool that reads past them. Their runs
# draw the same places as the lost sectors' runs. par2 reads through stdio, whose reads a
# preloaded library cannot fail: it only ever sees a rescue copy, the zero-filled sectors.
READ_ERROR_KIND = ("readerrors", SECTOR_RATES, unreadable_sectors)
SEED_NAME = {"readerrors": "sectors"}


# The most places tests/bad_sector_shim.cpp takes.
SHIM_MOST_PLACES = 256


def shim_environment(shim, path, places):
    """The environment that makes the bad-sector shim fail every read of `path` touching
    one of `places`; the shim names the file by its inode, as the bad sectors belong to the
    file's data whatever name reads it."""
    if len(places) > SHIM_MOST_PLACES:
        raise SystemExit(f"the bad-sector shim takes at most {SHIM_MOST_PLACES} places, not {len(places)}")
    env = dict(os.environ)
    env["LD_PRELOAD"] = str(shim)
    env["VOK_BAD_SECTORS"] = f"{path.stat().st_ino}:" + ",".join(f"{o}+{n}" for o, n in places)
    return env


def timed(command, **options):
    """Runs a command with its output discarded; returns (exit code, seconds)."""
    start = time.perf_counter()
    code = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options).returncode
    return code, time.perf_counter() - start


def answered_yes(command, cwd):
    """Runs a tool as `yes | command` would: every question is answered Yes."""
    start = time.perf_counter()
    yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
    subprocess.run(command, stdin=yes.stdout, stdout=subprocess.DEVNULL, cwd=cwd)
    yes.stdout.close()
    yes.kill()
    yes.wait()
    return time.perf_counter() - start


class VokTool:
    def __init__(self, name, binary, work):
        self.name = name
        self.binary = binary
        self.dir = work / name
        self.dir.mkdir()

    def build(self, original):
        host = self.dir / "host.bin"
        host.write_bytes(original)
        times = []
        for _ in range(3):
            (self.dir / "host.vok").unlink(missing_ok=True)
            code, seconds = timed([self.binary, "B", "host.bin", "host.vok"], cwd=self.dir)
            if code != 0:
                raise SystemExit(f"{self.name} B failed")
            times.append(seconds)
        host.unlink()
        return statistics.median(times), (self.dir / "host.vok").stat().st_size

    def repair(self, damaged, original, places=None):
        (self.dir / "damaged.bin").write_bytes(damaged)
        (self.dir / "fixed.bin").unlink(missing_ok=True)
        seconds = answered_yes([self.binary, "R", "damaged.bin", "host.vok", "fixed.bin"], self.dir)
        fixed = self.dir / "fixed.bin"
        same = fixed.exists() and fixed.read_bytes() == original
        return same, seconds


class VokTreeTool:
    """vok over a tree holding the one file: its Vok file and its parity at the store's
    default redundancy. A run damages the file in place and puts its time back, as rot
    leaves a file, and `vok repair` mends it in the tree; the store is put back as protect
    left it before every run, so that no run sees what an earlier one recorded."""

    def __init__(self, name, binary, work, shim=None):
        self.name = name
        self.binary = binary
        self.shim = shim
        self.dir = work / name
        self.tree = self.dir / "tree"
        self.host = self.tree / "host.bin"
        self.tree.mkdir(parents=True)

    def build(self, original):
        times = []
        for _ in range(3):
            shutil.rmtree(self.tree, ignore_errors=True)
            self.tree.mkdir()
            self.host.write_bytes(original)
            code, seconds = timed([self.binary, "protect", "-q", "-j1"], cwd=self.tree)
            if code != 0:
                raise SystemExit(f"{self.name}: vok protect failed")
            times.append(seconds)
        self.mtime = self.host.stat().st_mtime_ns
        self.pristine_store = self.dir / "store"
        shutil.copytree(self.tree / ".vok", self.pristine_store, symlinks=True)
        protection = [p for p in (self.tree / ".vok").rglob("*") if p.suffix in (".vok", ".par")]
        self.parts = {p.suffix: p.stat().st_size for p in protection}
        self.guaranteed_burst = guaranteed_burst(next(p for p in protection if p.suffix == ".par"))
        if sorted(self.parts) != [".par", ".vok"] or len(protection) != 2:
            raise SystemExit(f"{self.name}: expected one Vok file and one parity file, found {protection}")
        return statistics.median(times), sum(self.parts.values())

    def repair(self, damaged, original, places=None):
        shutil.rmtree(self.tree / ".vok")
        shutil.copytree(self.pristine_store, self.tree / ".vok", symlinks=True)
        for leftover in self.tree.glob("host.bin?*"):
            leftover.unlink()
        # Rot changes the bytes in place and leaves the size and the time as they were.
        with open(self.host, "r+b") as f:
            f.write(damaged)
            f.truncate()
        os.utime(self.host, ns=(self.mtime, self.mtime))
        env = shim_environment(self.shim, self.host, places) if places else None
        code, seconds = timed([self.binary, "repair", "-q", "-j1"], cwd=self.tree, env=env)
        same = code == 0 and self.host.read_bytes() == original
        return same, seconds


class Par2Tool:
    """par2 with as much recovery data as the Vok file (or files) it is set beside."""

    def __init__(self, name, work, size, recovery_bytes):
        self.name = name
        self.dir = work / name
        self.dir.mkdir()
        # The block size par2 would choose for its default number of source blocks.
        block = -(-size // PAR2_SOURCE_BLOCKS)
        self.block_size = (block + 3) // 4 * 4
        self.recovery_blocks = recovery_bytes // self.block_size

    def build(self, original):
        data = self.dir / "data.bin"
        data.write_bytes(original)
        times = []
        for _ in range(3):
            for old in self.dir.glob("set*.par2"):
                old.unlink()
            code, seconds = timed(["par2", "c", "-q", "-q", "-t1", "-n1", f"-s{self.block_size}",
                                   f"-c{self.recovery_blocks}", "set.par2", "data.bin"], cwd=self.dir)
            if code != 0:
                raise SystemExit(f"{self.name}: par2 create failed")
            times.append(seconds)
        data.unlink()
        size = sum(p.stat().st_size for p in self.dir.glob("set*.par2"))
        return statistics.median(times), size

    def repair(self, damaged, original, places=None):
        data = self.dir / "data.bin"
        data.write_bytes(damaged)
        _, seconds = timed(["par2", "r", "-q", "-q", "-t1", "set.par2"], cwd=self.dir)
        same = data.read_bytes() == original
        for leftover in self.dir.glob("data.bin*"):
            leftover.unlink()
        return same, seconds


def measure(all_tools, kinds, runs, seed, original, table_name, only=None):
    """Runs every damage level of `kinds` on `all_tools` (or on the tools `only` names for a
    kind), writes one table per kind, and returns every repair's seconds per tool."""
    repair_seconds = {tool.name: [] for tool in all_tools}
    for kind, levels, damage in kinds:
        tools = [tool for tool in all_tools if tool.name in (only or {}).get(kind, [tool.name])]
        with open(table_name(kind), "w") as table:
            table.write("# level\t" + "\t".join(f"{t.name}_ok\t{t.name}_s" for t in tools) + "\n")
            for level in levels:
                successes = {tool.name: 0 for tool in tools}
                seconds = {tool.name: [] for tool in tools}
                for run in range(runs):
                    damaged = bytearray(original)
                    rng = random.Random(f"{seed}-{SEED_NAME.get(kind, kind)}-{level}-{run}")
                    places = damage(rng, damaged, level)
                    damaged = bytes(damaged)
                    for tool in tools:
                        same, took = tool.repair(damaged, original, places)
                        successes[tool.name] += same
                        seconds[tool.name].append(took)
                        repair_seconds[tool.name].append(took)
                row = [str(level)]
                for tool in tools:
                    row += [f"{successes[tool.name] / runs:.3f}", f"{statistics.median(seconds[tool.name]):.3f}"]
                table.write("\t".join(row) + "\n")
                table.flush()
                print(kind, level, {t.name: successes[t.name] for t in tools}, flush=True)
    return repair_seconds


def write_tools(path, tools, size, recovery_size, build_seconds, repair_seconds, parts=None):
    """The recovery data, build time and median repair time of each tool."""
    with open(path, "w") as table:
        table.write("# tool\trecovery_bytes\tpercent_of_host\tbuild_s\tmedian_repair_s\n")
        for tool in tools:
            table.write(f"{tool.name}\t{recovery_size[tool.name]}\t{100 * recovery_size[tool.name] / size:.2f}\t"
                        f"{build_seconds[tool.name]:.3f}\t{statistics.median(repair_seconds[tool.name]):.3f}\n")
        for part, part_size in (parts or {}).items():
            table.write(f"# {part}\t{part_size}\t{100 * part_size / size:.2f}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("work_dir", type=Path)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--size-mib", type=int, default=16)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seed", default="2024")
    parser.add_argument("--sets", default="tools,vok")
    parser.add_argument("--bad-sector-shim", type=Path)
    # Some damage kinds only, e.g. "readerrors": the other tables stay as they are.
    parser.add_argument("--kinds")
    args = parser.parse_args()
    # The tools run in folders of their own: a relative build folder would not be found there.
    args.build_dir = args.build_dir.resolve()
    sets = args.sets.split(",")
    size = args.size_mib * MIB
    original = random.Random(f"{args.seed}-host").randbytes(size)
    work = args.work_dir
    args.out_dir.mkdir(parents=True, exist_ok=True)
    build_seconds = {}
    recovery_size = {}

    if "tools" in sets:
        started = time.perf_counter()
        vok32w = VokTool("Vok32w", args.build_dir / "Vok32w", work)
        vok32wo = VokTool("Vok32wo", args.build_dir / "Vok32wo", work)
        for tool in (vok32w, vok32wo):
            build_seconds[tool.name], recovery_size[tool.name] = tool.build(original)
        par2_w = Par2Tool("par2-as-Vok32w", work, size, recovery_size["Vok32w"])
        par2_wo = Par2Tool("par2-as-Vok32wo", work, size, recovery_size["Vok32wo"])
        tools = [vok32w, par2_w, vok32wo, par2_wo]
        for tool in (par2_w, par2_wo):
            build_seconds[tool.name], recovery_size[tool.name] = tool.build(original)
        repair_seconds = measure(tools, DAMAGE_KINDS, args.runs, args.seed, original,
                                 lambda kind: args.out_dir / f"{kind}.tsv")
        write_tools(args.out_dir / "tools.tsv", tools, size, recovery_size, build_seconds, repair_seconds)
        with open(args.out_dir / "setup.txt", "w") as note:
            note.write(f"HostFile: {args.size_mib} MiB of seeded random bytes; seed {args.seed}; "
                       f"{args.runs} runs per damage level\n")
            note.write(f"par2: {PAR2_SOURCE_BLOCKS} source blocks of {par2_w.block_size} bytes; "
                       f"{par2_w.recovery_blocks} recovery blocks beside Vok32w, "
                       f"{par2_wo.recovery_blocks} beside Vok32wo; one thread\n")
            note.write(f"whole measurement: {time.perf_counter() - started:.0f} s\n")

    if "vok" in sets:
        started = time.perf_counter()
        shim = args.bad_sector_shim
        vok = VokTreeTool("vok", args.build_dir / "vok" / "vok", work, shim)
        build_seconds[vok.name], recovery_size[vok.name] = vok.build(original)
        par2 = Par2Tool("par2-as-vok", work, size, recovery_size[vok.name])
        build_seconds[par2.name], recovery_size[par2.name] = par2.build(original)
        tools = [vok, par2]
        # The bursts also at the parity's guarantee, one piece past it, and on to where par2
        # with the same recovery data gives up.
        guarantee = vok.guaranteed_burst
        bursts = sorted(set(BURST_LENGTHS + [guarantee, guarantee + SECTOR, 3 << 18, 3 << 19, 1 << 21]))
        # The flips on to where vok gives up too.
        flips = FLIPS_PER_MIB + [512, 1024]
        kinds = [(kind, {"bursts": bursts, "flips": flips}.get(kind, levels), damage)
                 for kind, levels, damage in DAMAGE_KINDS]
        kinds += [READ_ERROR_KIND] if shim else []
        if args.kinds:
            kinds = [kind for kind in kinds if kind[0] in args.kinds.split(",")]
        repair_seconds = measure(tools, kinds, args.runs, args.seed, original,
                                 lambda kind: args.out_dir / f"vok_{kind}.tsv", {"readerrors": [vok.name]})
        if args.kinds:
            # A part measured apart: the files, build times and the other tables stay.
            with open(args.out_dir / "vok_setup.txt", "a") as note:
                note.write(f"then {args.kinds} again" + (f", unreadable sectors through {shim.name}" if shim else "")
                           + f": {time.perf_counter() - started:.0f} s\n")
            return
        write_tools(args.out_dir / "vok_tools.tsv", tools, size, recovery_size, build_seconds, repair_seconds,
                    {"vok Vok file": vok.parts[".vok"], "vok parity file": vok.parts[".par"]})
        with open(args.out_dir / "vok_setup.txt", "w") as note:
            note.write(f"HostFile: {args.size_mib} MiB of seeded random bytes; seed {args.seed}; "
                       f"{args.runs} runs per damage level\n")
            note.write(f"vok: default Vok file and redundancy; Vok file {vok.parts['.vok']} bytes, "
                       f"parity file {vok.parts['.par']} bytes; guaranteed burst {guarantee} bytes; one job\n")
            note.write(f"par2: {PAR2_SOURCE_BLOCKS} source blocks of {par2.block_size} bytes; "
                       f"{par2.recovery_blocks} recovery blocks beside vok; one thread\n")
            note.write("unreadable sectors: " + (f"through {shim.name}" if shim else "not measured (no shim)") + "\n")
            note.write(f"whole measurement: {time.perf_counter() - started:.0f} s\n")


if __name__ == "__main__":
    main()
