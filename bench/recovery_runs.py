#!/usr/bin/env python3
"""Measures how much damage Vok32w, Vok32wo and par2 repair.

One seeded random HostFile is protected by each tool; par2 gets as much recovery data as
each Vok file holds. Every run then damages a copy of the HostFile in one seeded way (lost
4 KiB sectors, one burst, scattered bit flips), repairs it with each tool and counts the
runs whose repaired file equals the original. Writes tab-separated tables for gnuplot.

Usage: recovery_runs.py BUILD_DIR WORK_DIR OUT_DIR [--size-mib N] [--runs N] [--seed S]
"""

import argparse
import random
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


def flip_bits(rng, data, per_mib):
    """Flips a seeded choice of distinct bits, `per_mib` for every MiB of the file."""
    count = round(per_mib * len(data) / MIB)
    for bit in rng.sample(range(len(data) * 8), count):
        data[bit >> 3] ^= 1 << (bit & 7)


DAMAGE_KINDS = [
    ("sectors", SECTOR_RATES, lose_sectors),
    ("bursts", BURST_LENGTHS, write_burst),
    ("flips", FLIPS_PER_MIB, flip_bits),
]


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

    def repair(self, damaged, original):
        (self.dir / "damaged.bin").write_bytes(damaged)
        (self.dir / "fixed.bin").unlink(missing_ok=True)
        seconds = answered_yes([self.binary, "R", "damaged.bin", "host.vok", "fixed.bin"], self.dir)
        fixed = self.dir / "fixed.bin"
        same = fixed.exists() and fixed.read_bytes() == original
        return same, seconds


class Par2Tool:
    """par2 with as much recovery data as the Vok file it is set beside."""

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

    def repair(self, damaged, original):
        data = self.dir / "data.bin"
        data.write_bytes(damaged)
        _, seconds = timed(["par2", "r", "-q", "-q", "-t1", "set.par2"], cwd=self.dir)
        same = data.read_bytes() == original
        for leftover in self.dir.glob("data.bin*"):
            leftover.unlink()
        return same, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("work_dir", type=Path)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--size-mib", type=int, default=16)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seed", default="2024")
    args = parser.parse_args()
    started = time.perf_counter()

    size = args.size_mib * MIB
    original = random.Random(f"{args.seed}-host").randbytes(size)
    work = args.work_dir
    vok32w = VokTool("Vok32w", args.build_dir / "Vok32w", work)
    vok32wo = VokTool("Vok32wo", args.build_dir / "Vok32wo", work)
    build_seconds = {}
    recovery_size = {}
    for tool in (vok32w, vok32wo):
        build_seconds[tool.name], recovery_size[tool.name] = tool.build(original)
    par2_w = Par2Tool("par2-as-Vok32w", work, size, recovery_size["Vok32w"])
    par2_wo = Par2Tool("par2-as-Vok32wo", work, size, recovery_size["Vok32wo"])
    tools = [vok32w, par2_w, vok32wo, par2_wo]
    for tool in (par2_w, par2_wo):
        build_seconds[tool.name], recovery_size[tool.name] = tool.build(original)

    args.out_dir.mkdir(parents=True, exist_ok=True)
    repair_seconds = {tool.name: [] for tool in tools}
    for kind, levels, damage in DAMAGE_KINDS:
        with open(args.out_dir / f"{kind}.tsv", "w") as table:
            table.write("# level\t" + "\t".join(f"{t.name}_ok\t{t.name}_s" for t in tools) + "\n")
            for level in levels:
                successes = {tool.name: 0 for tool in tools}
                seconds = {tool.name: [] for tool in tools}
                for run in range(args.runs):
                    damaged = bytearray(original)
                    damage(random.Random(f"{args.seed}-{kind}-{level}-{run}"), damaged, level)
                    damaged = bytes(damaged)
                    for tool in tools:
                        same, took = tool.repair(damaged, original)
                        successes[tool.name] += same
                        seconds[tool.name].append(took)
                        repair_seconds[tool.name].append(took)
                row = [str(level)]
                for tool in tools:
                    row += [f"{successes[tool.name] / args.runs:.3f}", f"{statistics.median(seconds[tool.name]):.3f}"]
                table.write("\t".join(row) + "\n")
                table.flush()
                print(kind, level, {t.name: successes[t.name] for t in tools}, flush=True)

    with open(args.out_dir / "tools.tsv", "w") as table:
        table.write("# tool\trecovery_bytes\tpercent_of_host\tbuild_s\tmedian_repair_s\n")
        for tool in tools:
            table.write(f"{tool.name}\t{recovery_size[tool.name]}\t{100 * recovery_size[tool.name] / size:.2f}\t"
                        f"{build_seconds[tool.name]:.3f}\t{statistics.median(repair_seconds[tool.name]):.3f}\n")
    with open(args.out_dir / "setup.txt", "w") as note:
        note.write(f"HostFile: {args.size_mib} MiB of seeded random bytes; seed {args.seed}; "
                   f"{args.runs} runs per damage level\n")
        note.write(f"par2: {PAR2_SOURCE_BLOCKS} source blocks of {par2_w.block_size} bytes; "
                   f"{par2_w.recovery_blocks} recovery blocks beside Vok32w, "
                   f"{par2_wo.recovery_blocks} beside Vok32wo; one thread\n")
        note.write(f"whole measurement: {time.perf_counter() - started:.0f} s\n")


if __name__ == "__main__":
    main()
