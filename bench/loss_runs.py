#!/usr/bin/env python3
"""Measures how many files lost whole vok and par2 bring back, and what a tree of many small
files costs in store.

The mixed tree: seeded files of log-uniform sizes in folders two levels deep, protected by
`vok protect` at the default, and by `par2 create` over the whole tree with as many recovery
blocks as fit in vok's store (its apparent size, the whole of .vok). Every run deletes a
seeded choice of files from a fresh copy of each (one file, a share of the files at random
or by group, one whole folder), restores them (`vok restore`, `par2 repair`) and counts the
files that came back equal to the original (SHA-256) and those that did not.

The small tree: seeded files under 2 KB in many folders; its bytes beside the store of each
vok build given and beside par2's recovery files at vok's share.

Usage: loss_runs.py VOK WORK_DIR OUT_DIR [--vok-before VOK] [--divisor N]
                    [--small-divisor N] [--runs N] [--seed S] [--jobs N] [--parts mixed,small]
                    [--patterns one,random1,...]
Writes OUT_DIR/loss_files.tsv, loss_setup.tsv and small_store.tsv.
"""

import argparse
import hashlib
import json
import math
import random
import shutil
import statistics
import subprocess
import time
from pathlib import Path

# The limit of par2 on source blocks in one recovery set.
PAR2_MAX_SOURCE_BLOCKS = 32768
# The number of source blocks par2 aims at unless told otherwise.
PAR2_DEFAULT_SOURCE_BLOCKS = 2000

# Loss patterns: name, what is lost, share of the files in percent (None: one file or one
# folder). "group" picks whole groups of the tree layer where `vok status --json` names them.
PATTERNS = [
    ("one", "file", None),
    ("random1", "random", 1),
    ("random2", "random", 2),
    ("random5", "random", 5),
    ("group1", "group", 1),
    ("group2", "group", 2),
    ("group5", "group", 5),
    ("folder", "folder", None),
]


def run(command, **options):
    """Runs a command with its output dropped; returns the exit code and the wall seconds."""
    start = time.monotonic()
    code = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          **options).returncode
    return code, time.monotonic() - start


def make_tree(root, files, folders, low, high, seed, log_uniform):
    """Writes `files` seeded files in `folders` folders two levels deep (at most 10 below
    each top folder); sizes log-uniform (or uniform) from low to high bytes. Returns the
    relative paths, folder by folder."""
    rng = random.Random(seed)
    tops = max(1, math.ceil(folders / 10))
    names = [f"t{f // 10:03d}/s{f % 10}" if tops > 1 else f"t000/s{f}" for f in range(folders)]
    paths = []
    for i in range(files):
        folder = names[i * folders // files]
        (root / folder).mkdir(parents=True, exist_ok=True)
        if log_uniform:
            size = int(math.exp(rng.uniform(math.log(low), math.log(high))))
        else:
            size = rng.randint(low, high)
        path = f"{folder}/f{i:06d}.bin"
        (root / path).write_bytes(rng.randbytes(size))
        paths.append(path)
    return paths


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def apparent_bytes(folder):
    """Sum of the sizes of the files under a folder (du --apparent-size, without the folders)."""
    return sum(p.stat().st_size for p in Path(folder).rglob("*") if p.is_file())


def du_bytes(folder, apparent):
    command = ["du", "-s", "-B1"] + (["--apparent-size"] if apparent else []) + [str(folder)]
    return int(subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()[0])


def file_count(folder):
    return sum(1 for p in Path(folder).rglob("*") if p.is_file())


def copy_tree(source, target, store_too):
    """A fresh copy of a tree: its files hard-linked (nothing here writes into them: vok and
    par2 create the files they bring back), its store copied since vok writes it."""
    subprocess.run(["cp", "-al", str(source), str(target)], check=True)
    if store_too:
        shutil.rmtree(target / ".vok")
        subprocess.run(["cp", "-a", "--reflink=auto", str(source / ".vok"), str(target / ".vok")],
                       check=True)


def vok_groups(vok, tree):
    """The members of each group of the tree layer, from `vok status --json`'s key "group"
    ("GROUP:SLOT", the group before the colon); empty while vok names none (then "by group"
    loses files at random)."""
    out = subprocess.run([vok, "status", "--json"], cwd=tree, capture_output=True, text=True).stdout
    groups = {}
    for line in out.splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        if isinstance(item, dict) and "path" in item and "group" in item:
            groups.setdefault(str(item["group"]).split(":")[0], []).append(item["path"])
    return groups


def choose_loss(rng, kind, share, paths, groups):
    """The files one run deletes, and the folder to name to vok where a folder is lost."""
    if kind == "file":
        return [rng.choice(paths)], None
    if kind == "folder":
        folders = sorted({p.rsplit("/", 1)[0] for p in paths})
        folder = rng.choice(folders)
        return [p for p in paths if p.startswith(folder + "/")], folder
    count = max(1, round(len(paths) * share / 100))
    if kind == "group" and groups:
        # Whole groups in a seeded order until the share is reached.
        order = sorted(groups)
        rng.shuffle(order)
        lost = []
        for name in order:
            if len(lost) >= count:
                break
            lost += groups[name]
        return lost, None
    return rng.sample(paths, count), None


def count_back(tree, lost, digests):
    """Files brought back equal to the original, and files missing or different."""
    good = 0
    for path in lost:
        try:
            if digest(tree / path) == digests[path]:
                good += 1
        except FileNotFoundError:
            pass
    return good, len(lost) - good


def par2_block_size(sizes):
    """The smallest block size (a multiple of 4) that cuts the files into at most par2's
    default 2000 source blocks, or two per file where there are more than 1000 files, and
    always within par2's limit; every file, however small, takes at least one. Smaller
    blocks would save par2 a little recovery data per lost file, but its work grows with
    the number of blocks times the bytes: at the limit a run takes hours."""
    limit = min(PAR2_MAX_SOURCE_BLOCKS, max(PAR2_DEFAULT_SOURCE_BLOCKS, 2 * len(sizes)))
    if len(sizes) > limit:
        raise SystemExit(f"par2: {len(sizes)} files are more than {limit} source blocks")
    low, high = 4, max(4, (max(sizes) + 3) // 4 * 4)
    while low < high:
        mid = (low + high) // 8 * 4
        if sum(max(1, -(-s // mid)) for s in sizes) <= limit:
            high = mid
        else:
            low = mid + 4
    return low


def par2_create(tree, paths, sizes, recovery_bytes, jobs, cpus, name="set", block=None):
    """par2 over the given files with about recovery_bytes of recovery blocks; the recovery
    files go in the tree root. Returns block size, recovery blocks, seconds."""
    block = block or par2_block_size(sizes)
    blocks = max(1, recovery_bytes // block)
    code, seconds = run(["taskset", "-c", cpus, "par2", "c", "-q", "-q", f"-t{jobs}", "-n1", f"-s{block}", f"-c{blocks}",
                         f"{name}.par2"] + paths, cwd=tree)
    if code != 0:
        raise SystemExit(f"par2 create failed in {tree} ({code})")
    return block, blocks, seconds


def measure_mixed(args, vok, work, out):
    files = 20000 // args.divisor
    folders = max(2, 200 // args.divisor)
    origin = work / "mixed"
    paths = make_tree(origin, files, folders, 200, 600_000, args.seed, log_uniform=True)
    digests = {p: digest(origin / p) for p in paths}
    sizes = [(origin / p).stat().st_size for p in paths]
    tree_bytes = sum(sizes)

    vok_tree = work / "mixed.vok"
    subprocess.run(["cp", "-al", str(origin), str(vok_tree)], check=True)
    code, protect_seconds = run([vok, "protect", "-q", f"-j{args.jobs}"], cwd=vok_tree)
    if code != 0:
        raise SystemExit(f"vok protect failed ({code})")
    # The store's bytes: every file of .vok (manifests and journal too), without the sizes
    # du gives the folders themselves.
    store_bytes = apparent_bytes(vok_tree / ".vok")
    groups = vok_groups(vok, vok_tree)

    par2_tree = work / "mixed.par2"
    subprocess.run(["cp", "-al", str(origin), str(par2_tree)], check=True)
    block, blocks, create_seconds = par2_create(par2_tree, paths, sizes, store_bytes, args.jobs, args.cpus)
    par2_bytes = sum(p.stat().st_size for p in par2_tree.glob("set*.par2"))

    rows = []
    restore_times, repair_times = [], []
    wanted = [p for p in PATTERNS if p[0] in args.patterns]
    for name, kind, share in wanted:
        for r in range(args.runs):
            rng = random.Random(f"{args.seed}/{name}/{r}")
            lost, folder = choose_loss(rng, kind, share, paths, groups)
            # vok on its own copy
            tree = work / "run.vok"
            copy_tree(vok_tree, tree, store_too=True)
            for p in lost:
                (tree / p).unlink()
            targets = [folder] if folder else lost
            if folder:
                shutil.rmtree(tree / folder)
            code, seconds = run([vok, "restore", "-q"] + targets, cwd=tree)
            good, bad = count_back(tree, lost, digests)
            rows.append((name, r, "vok", len(lost), good, bad, code, f"{seconds:.2f}"))
            restore_times.append(seconds)
            shutil.rmtree(tree)
            # par2 on its own copy
            tree = work / "run.par2"
            copy_tree(par2_tree, tree, store_too=False)
            for p in lost:
                (tree / p).unlink()
            if folder:
                shutil.rmtree(tree / folder)
            code, seconds = run(["taskset", "-c", args.cpus, "par2", "r", "-q", "-q", f"-t{args.jobs}",
                                 "set.par2"], cwd=tree)
            good, bad = count_back(tree, lost, digests)
            rows.append((name, r, "par2", len(lost), good, bad, code, f"{seconds:.2f}"))
            repair_times.append(seconds)
            shutil.rmtree(tree)
            print(f"{name} run {r}: lost {len(lost)}; vok {rows[-2][4]} back, par2 {good} back", flush=True)

    with open(out / "loss_runs.tsv", "w") as f:
        f.write("pattern\trun\ttool\tlost\tback\tnot_back\texit\tseconds\n")
        for row in rows:
            f.write("\t".join(map(str, row)) + "\n")
    with open(out / "loss_files.tsv", "w") as f:
        f.write("pattern\ttool\truns\tlost_mean\tback\tnot_back\tshare_back\truns_all_back\tseconds_median\n")
        for name, _, _ in wanted:
            for tool in ("vok", "par2"):
                mine = [row for row in rows if row[0] == name and row[2] == tool]
                lost = sum(row[3] for row in mine)
                back = sum(row[4] for row in mine)
                complete = sum(1 for row in mine if row[5] == 0)
                f.write(f"{name}\t{tool}\t{len(mine)}\t{lost / len(mine):.1f}\t{back}\t{lost - back}\t"
                        f"{100 * back / lost:.1f}%\t{complete}\t"
                        f"{statistics.median(float(row[7]) for row in mine):.2f}\n")
    copies = sum(1 for _ in (vok_tree / ".vok").rglob("*.copy"))
    with open(out / "loss_setup.tsv", "w") as f:
        f.write("item\tvalue\n")
        f.write(f"files\t{files}\nfolders\t{folders}\ntree_bytes\t{tree_bytes}\n")
        f.write(f"vok_store_apparent_bytes\t{store_bytes}\n")
        f.write(f"vok_store_share\t{100 * store_bytes / tree_bytes:.2f}%\n")
        f.write(f"vok_store_copies\t{copies}\n")
        f.write(f"vok_groups_named\t{len(groups)}\n")
        f.write(f"vok_protect_seconds\t{protect_seconds:.2f}\n")
        f.write(f"vok_restore_seconds_median\t{statistics.median(restore_times):.2f}\n")
        f.write(f"par2_block_bytes\t{block}\npar2_recovery_blocks\t{blocks}\n")
        f.write(f"par2_files_bytes\t{par2_bytes}\n")
        f.write(f"par2_share\t{100 * par2_bytes / tree_bytes:.2f}%\n")
        f.write(f"par2_create_seconds\t{create_seconds:.2f}\n")
        f.write(f"par2_repair_seconds_median\t{statistics.median(repair_times):.2f}\n")
        f.write(f"runs_per_pattern\t{args.runs}\nseed\t{args.seed}\njobs\t{args.jobs}\n")
    shutil.rmtree(vok_tree)
    shutil.rmtree(par2_tree)
    shutil.rmtree(origin)


def measure_small(args, voks, work, out):
    files = 100_000 // args.small_divisor
    folders = max(2, 1000 // args.small_divisor)
    origin = work / "small"
    paths = make_tree(origin, files, folders, 1, 2047, args.seed + 1, log_uniform=False)
    sizes = [(origin / p).stat().st_size for p in paths]
    rows = [("tree", sum(sizes), du_bytes(origin, True), du_bytes(origin, False), files, "")]
    share = None
    for label, vok in voks:
        tree = work / f"small.{label}"
        subprocess.run(["cp", "-al", str(origin), str(tree)], check=True)
        code, seconds = run([vok, "protect", "-q", f"-j{args.jobs}"], cwd=tree)
        if code != 0:
            raise SystemExit(f"{label}: vok protect failed ({code})")
        store = tree / ".vok"
        apparent = apparent_bytes(store)
        rows.append((label, apparent, du_bytes(store, True), du_bytes(store, False), file_count(store),
                     f"{seconds:.2f}"))
        if share is None:
            share = apparent / sum(sizes)
        shutil.rmtree(tree)
    # par2 at the share of the first vok, one recovery set per folder: in one set over the
    # whole tree every file would take a source block of its own, past par2's limit, and
    # par2's work grows with source blocks times recovery blocks.
    tree = work / "small.par2"
    subprocess.run(["cp", "-al", str(origin), str(tree)], check=True)
    by_folder = {}
    for path, size in zip(paths, sizes):
        by_folder.setdefault(path.rsplit("/", 1)[0], []).append((path, size))
    seconds = 0.0
    for sets, (folder, members) in enumerate(sorted(by_folder.items())):
        chunk = [p for p, _ in members]
        chunk_sizes = [s for _, s in members]
        # One block per file: smaller blocks of files this small are mostly packet headers.
        _, _, s = par2_create(tree, chunk, chunk_sizes, int(sum(chunk_sizes) * share), args.jobs,
                              args.cpus, name=f"set{sets:04d}", block=(max(chunk_sizes) + 3) // 4 * 4)
        seconds += s
    sets = len(by_folder)
    recovery = [p for p in tree.glob("set*.par2")]
    par2_apparent = sum(p.stat().st_size for p in recovery)
    par2_du = sum(p.stat().st_blocks * 512 for p in recovery)
    rows.append((f"par2 ({sets} sets)", par2_apparent, par2_apparent, par2_du, len(recovery),
                 f"{seconds:.2f}"))
    shutil.rmtree(tree)
    shutil.rmtree(origin)
    tree_bytes = sum(sizes)
    with open(out / "small_store.tsv", "w") as f:
        f.write("what\tfile_bytes\tshare_of_tree\tdu_apparent_bytes\tdu_bytes\tfiles\tseconds\n")
        for label, apparent, du_apparent, disk, count, secs in rows:
            f.write(f"{label}\t{apparent}\t{100 * apparent / tree_bytes:.1f}%\t{du_apparent}\t{disk}\t"
                    f"{count}\t{secs}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vok")
    parser.add_argument("work", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--vok-before")
    parser.add_argument("--divisor", type=int, default=1)
    parser.add_argument("--small-divisor", type=int, default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--cpus", default="0-2", help="CPUs for taskset around par2")
    parser.add_argument("--parts", default="mixed,small")
    parser.add_argument("--patterns", default=",".join(p[0] for p in PATTERNS))
    args = parser.parse_args()
    args.small_divisor = args.small_divisor or args.divisor
    args.patterns = args.patterns.split(",")
    args.out.mkdir(parents=True, exist_ok=True)
    parts = args.parts.split(",")
    if "mixed" in parts:
        measure_mixed(args, args.vok, args.work, args.out)
    if "small" in parts:
        voks = [("vok now", args.vok)]
        if args.vok_before:
            voks.append(("vok before", args.vok_before))
        measure_small(args, voks, args.work, args.out)


if __name__ == "__main__":
    main()
