#!/usr/bin/env python3
"""A model for the default shape (k, m) of the tree layer's groups, against par2 given the same
share of recovery data.

The groups are those vok's own planner makes (bench/group_plan_shapes, built with
-DVOK_BENCH=ON, prints them) on two trees drawn from a fixed seed:
  mixed  20,000 files, sizes log-uniform from 200 B to 600 KB, in 200 folders
  small  100,000 files, sizes log-uniform from 100 B to 2 KB, in 1,000 folders
A group of k data members and m parity members restores its members as long as at most m of
them are lost. par2 is one Reed-Solomon code over the whole set: it restores every lost file as
long as the lost files' blocks are at most its recovery blocks; it gets the same bytes of
recovery data as the groups' parity (m times the sum of each group's longest member), in blocks
of the smallest power of two from 512 B up for which the set has at most 32,768 source blocks,
par2's limit (a tree with more files than that gets 512 B blocks and an idealised par2 without
the limit, marked *).

For each tree and each shape: the storage share (m x sum of the longest / sum of sizes), the
store's total with the per-file layers (10% of the files of 256 KiB and more), and
the probability that some file cannot be restored when one file, 1%, 2% or 5% of the files (at
random) or one whole folder are lost whole. One file and one folder are counted exactly (every
file, every folder); the random losses by Monte Carlo with a fixed seed, with the groups'
figure also computed in closed form (members lost independently, in brackets), which resolves
the small probabilities the draws cannot.

  bench/group_model.py [path of group_plan_shapes] [--trials N]

What it showed (1,000 draws): at one share, wider groups with more parity members win: k=32
m=4 and k=16 m=2 both cost 12.5% of the bytes, and with 1% of the files lost at random the
former loses a file in 1.5% of the draws (mixed tree), the latter in 46%. Padding stays below
1% at every width (0.14%, 0.32%, 0.72% for k = 8, 16, 32 on the mixed tree), so width costs
almost nothing in bytes. Every shape survives any one lost file and any one lost folder (the
planner keeps folders apart). Against scattered losses par2 of the same share is far stronger:
it fails only where the loss exceeds its share, because one code over the whole set takes any
pattern of losses; the groups give that up for updates that touch one group and rebuilds that
read k members, not the whole tree.
For a store of about 12% in total: on the mixed tree the per-file layers already take 5.6 of
the 12 points (10% of the 56% of bytes in files of 256 KiB and more), which leaves the tree
layer about 6.4%: k=32 m=2 (6.37%, 12.0% in total) is the one shape that fits, at the floor of
two lost members per group. On a tree of small files, with only the tree layer, the same 12%
buys k=32 m=4 (12.5%). The default to pick is therefore k=32, m=2, with m raised for groups
whose members have no per-file layer while the store's total stays within its target.
"""

import math
import os
import random
import subprocess
import sys
from collections import Counter

SHAPES = [(8, 2), (16, 2), (16, 3), (32, 2), (32, 3), (32, 4)]
# The per-file layers (a Vok file and its parity) take about this share of the files large
# enough for parity (vok's smallest range with parity, 256 KiB); smaller files have only the
# tree layer.
PER_FILE_SHARE = 0.10
PER_FILE_SMALLEST = 256 * 1024
FRACTIONS = [0.01, 0.02, 0.05]
PAR2_MOST_SOURCE_BLOCKS = 32768


def read_plans(planner):
    """{(tree, width): [[(size, folder), ...] per group]} from the planner's --groups output."""
    plans = {}
    current = None
    output = subprocess.run([planner, "--groups"], check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        fields = line.split()
        if fields[0] == "plan":
            current = plans.setdefault((fields[1], int(fields[7])), [])
        else:
            current.append([(int(size), folder) for size, folder in (m.split(":") for m in fields[1:])])
    return plans


def par2_block_size(sizes):
    """The block size par2 would take, and whether the set is beyond its source-block limit."""
    block = 512
    while block <= max(sizes):
        if sum(-(-size // block) for size in sizes) <= PAR2_MOST_SOURCE_BLOCKS:
            return block, False
        block *= 2
    return 512, True


def binomial_at_most(n, p, m):
    return sum(math.comb(n, i) * p**i * (1 - p) ** (n - i) for i in range(min(n, m) + 1))


class Tree:
    """One tree's files, planned at one width."""

    def __init__(self, groups):
        self.groups = groups
        self.files = [(size, folder, g) for g, members in enumerate(groups) for size, folder in members]
        self.sizes = [size for size, _, _ in self.files]
        self.total = sum(self.sizes)
        self.longest = sum(max(size for size, _ in members) for members in groups)
        self.padding = sum(len(members) * max(s for s, _ in members) for members in groups) - self.total
        self.block, self.beyond_par2 = par2_block_size(self.sizes)
        self.blocks = [-(-size // self.block) for size in self.sizes]

    def recovery_blocks(self, m):
        return (m * self.longest) // self.block

    def worst_group_loss(self, lost):
        """The most members any one group lost."""
        counts = Counter(self.files[i][2] for i in lost)
        return max(counts.values(), default=0)

    def folder_losses(self):
        """For each folder: the most members one group loses with it, and the blocks par2 loses."""
        by_folder = {}
        for i, (_, folder, _) in enumerate(self.files):
            by_folder.setdefault(folder, []).append(i)
        return [(self.worst_group_loss(lost), sum(self.blocks[i] for i in lost)) for lost in by_folder.values()]

    def closed_form(self, p, m):
        ok = 1.0
        for members in self.groups:
            ok *= binomial_at_most(len(members), p, m)
        return 1 - ok


def model_tree(name, plans, trials, seed):
    print(f"\n{name}: ", end="")
    rows = []
    for k, m in SHAPES:
        tree = Tree(plans[(name, k)])
        rows.append((k, m, tree))
    first = rows[0][2]
    print(f"{len(first.files)} files, {first.total / 1e6:.1f} MB; par2 blocks of {first.block} B"
          f"{' (*)' if first.beyond_par2 else ''}, {sum(first.blocks)} source blocks")
    large = sum(size for size in first.sizes if size >= PER_FILE_SMALLEST) / first.total
    print(f"files of {PER_FILE_SMALLEST // 1024} KiB and more: {large:.1%} of the bytes, with per-file layers of"
          f" {PER_FILE_SHARE:.0%}")
    header = f"{'shape':>12} {'share':>7} {'total':>7} {'padding':>8} {'1 file':>7}" + "".join(
        f" {f'{f:.0%} of files':>22}" for f in FRACTIONS) + f" {'1 folder':>9}"
    print(header)
    random_losses = draw_losses(rows, trials, seed)
    for k, m, tree in rows:
        share = m * tree.longest / tree.total
        folders = tree.folder_losses()
        group_cells = [f"{random_losses[(k, m, f)][0]:.3f} ({tree.closed_form(f, m):.2g})" for f in FRACTIONS]
        print(f"{f'k={k} m={m}':>12} {share:7.2%} {share + PER_FILE_SHARE * large:7.2%}"
              f" {tree.padding / tree.total:8.2%} {0:7.3f}"
              + "".join(f" {c:>22}" for c in group_cells)
              + f" {sum(worst > m for worst, _ in folders) / len(folders):9.3f}")
        recovery = tree.recovery_blocks(m)
        one_file = sum(b > recovery for b in tree.blocks) / len(tree.blocks)
        par2_cells = [f"{random_losses[(k, m, f)][1]:.3f}" for f in FRACTIONS]
        print(f"{'par2 same':>12} {recovery * tree.block / tree.total:7.2%} {'':>7} {'':>8} {one_file:7.3f}"
              + "".join(f" {c:>22}" for c in par2_cells)
              + f" {sum(lost > recovery for _, lost in folders) / len(folders):9.3f}")


def draw_losses(rows, trials, seed):
    """{(k, m, fraction): (share of draws some group fails, share of draws par2 fails)}."""
    results = {}
    for k in sorted({k for k, _, _ in rows}):
        tree = next(t for kk, _, t in rows if kk == k)
        shapes = [(m, tree.recovery_blocks(m)) for kk, m, _ in rows if kk == k]
        for fraction in FRACTIONS:
            draws = random.Random(f"{seed}-{k}-{fraction}")
            count = round(fraction * len(tree.files))
            failed = Counter()
            for _ in range(trials):
                lost = draws.sample(range(len(tree.files)), count)
                worst = tree.worst_group_loss(lost)
                lost_blocks = sum(tree.blocks[i] for i in lost)
                for m, recovery in shapes:
                    failed[(m, "groups")] += worst > m
                    failed[(m, "par2")] += lost_blocks > recovery
            for m, _ in shapes:
                results[(k, m, fraction)] = (failed[(m, "groups")] / trials, failed[(m, "par2")] / trials)
    return results


def main():
    arguments = sys.argv[1:]
    trials = 400
    if "--trials" in arguments:
        at = arguments.index("--trials")
        trials = int(arguments[at + 1])
        del arguments[at : at + 2]
    here = os.path.dirname(os.path.abspath(__file__))
    planner = arguments[0] if arguments else os.path.join(here, "..", "build", "bench", "group_plan_shapes")
    plans = read_plans(planner)
    print(f"Probability that some file cannot be restored ({trials} draws per random loss; in brackets"
          " the groups' closed form)")
    for name in ("mixed", "small"):
        model_tree(name, plans, trials, seed=20270101)


if __name__ == "__main__":
    main()
