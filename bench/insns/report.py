#!/usr/bin/env python3
"""Turns the per-block counts of tb_count.so into instructions per object and per function.

Usage: report.py [--top N] [--nm NM] [--readelf READELF] NAME=COUNTS:STDOUT ...

COUNTS is the plugin's output file, STDOUT the bench_insns output holding the "map" lines of
/proc/self/maps as the guest saw it. Each block is given to the mapping that holds its start
address, and within it to the symbol at or below that address in the object's symbol table (the
full table where the object has one, else its dynamic symbols: then a function without an
exported name is counted under the exported one before it, marked "~"). Prints one section per
NAME and round, then one line per NAME with the library's own instructions.

--calls F,G,... adds, for the first round of each NAME, how often the library calls each of
those functions (through their PLT entries) and from which of its functions: a call instruction
counts as often as the block holding it ran (a conditional call, "bl<cond>", counts as if it
always called: an upper bound, marked "<=").
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

LIBRARY = "libisomount.so"


class Object:
    def __init__(self, path, nm, readelf):
        self.path = path
        self.loads = []  # (file offset, virtual address, size in file)
        self.addrs, self.names, self.exact = [], [], True
        if not os.path.isfile(path):
            return
        out = subprocess.run([readelf, "-lW", path], capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if f and f[0] == "LOAD":
                self.loads.append((int(f[1], 16), int(f[2], 16), int(f[4], 16)))
        syms = self._symbols(nm, [])
        if not syms:
            syms, self.exact = self._symbols(nm, ["-D"]), False
        syms.sort()
        self.addrs = [a for a, _ in syms]
        self.names = [n for _, n in syms]

    def _symbols(self, nm, extra):
        out = subprocess.run([nm, "-C", "-n", "--defined-only"] + extra + [self.path],
                             capture_output=True, text=True).stdout
        syms = []
        for line in out.splitlines():
            f = line.split(None, 2)
            if len(f) == 3 and f[1] in "tTwWiI" and not f[2].startswith("$"):
                syms.append((int(f[0], 16) & ~1, f[2]))
        return syms

    def symbol(self, file_offset):
        vaddr = None
        for off, va, size in self.loads:
            if off <= file_offset < off + size:
                vaddr = file_offset - off + va
        if vaddr is None or not self.addrs:
            return "?"
        i = bisect.bisect_right(self.addrs, vaddr) - 1
        if i < 0:
            return "?"
        return self.names[i] if self.exact else "~" + self.names[i]


def library_calls(lib_path, lib_lo, lib_off, blocks, callees, objdump, arm):
    """{callee: Counter{(caller, conditional): calls}} for calls from the library's code."""
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", lib_path], capture_output=True, text=True).stdout
    # Every instruction in the order of the file; a translated block is the run of its length
    # from its start.
    insns, where, caller = [], {}, None
    head = re.compile(r"^[0-9a-f]+ <(.*)>:$")
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)(?:\s+(?:\*?0x)?[0-9a-f]+ <([^>@+]+)(?:@plt)?>)?")
    for line in text.splitlines():
        m = head.match(line)
        if m:
            caller = m.group(1)
            continue
        m = line_re.match(line)
        if m:
            where[int(m.group(1), 16)] = len(insns)
            insns.append((m.group(2), m.group(3), caller))
    out = {c: collections.Counter() for c in callees}
    for va, n, execs in blocks:
        i = where.get(va - lib_lo + lib_off)
        if i is None:
            continue
        for op, target, fn in insns[i:i + n]:
            if target in out and (op.startswith("bl") or op.startswith("call")):
                conditional = arm and op not in ("bl", "blx")
                out[target][(fn, conditional)] += execs
    return out


def read_maps(stdout_file):
    maps = []
    with open(stdout_file) as f:
        for line in f:
            if not line.startswith("map "):
                continue
            fields = line.split(None, 6)
            lo, hi = (int(x, 16) for x in fields[1].split("-"))
            path = fields[6].strip() if len(fields) > 6 else ""
            maps.append((lo, hi, int(fields[3], 16), path or "[anonymous]"))
    maps.sort()
    return maps


def read_rounds(counts_file):
    rounds, blocks, target = [], None, "?"
    with open(counts_file) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "target":
                target = w[1]
            elif w[0] == "round":
                blocks = []
            elif w[0] == "end":
                total = int(w[1])
                if sum(n * e for _, n, e in blocks) != total:
                    sys.exit(f"{counts_file}: a round's blocks do not add up to its total")
                rounds.append((total, blocks))
                blocks = None
            elif blocks is not None:
                blocks.append((int(w[0], 16), int(w[1]), int(w[2])))
    return target, rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("--shares", type=int, required=True)
    ap.add_argument("--calls", default="", help="functions whose calls from the library to count")
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("runs", nargs="+")
    args = ap.parse_args()
    summary = []
    objects = {}
    for run in args.runs:
        name, files = run.split("=", 1)
        counts_file, stdout_file = files.split(":", 1)
        target, rounds = read_rounds(counts_file)
        maps = read_maps(stdout_file)
        starts = [m[0] for m in maps]
        nm, readelf = (args.nm, args.readelf) if target == "arm" else ("nm", "readelf")
        for r, (total, blocks) in enumerate(rounds, 1):
            per_object = collections.Counter()
            per_function = collections.Counter()
            for vaddr, n, execs in blocks:
                i = bisect.bisect_right(starts, vaddr) - 1
                if i < 0 or vaddr >= maps[i][1]:
                    obj, fn = "[unmapped]", "?"
                else:
                    lo, _, off, path = maps[i]
                    key = (path, nm)
                    if key not in objects:
                        objects[key] = Object(path, nm, readelf)
                    obj = os.path.basename(path)
                    fn = objects[key].symbol(vaddr - lo + off)
                per_object[obj] += n * execs
                per_function[(obj, fn)] += n * execs
            lib = sum(v for o, v in per_object.items() if o.startswith(LIBRARY))
            print(f"== {name} ({target}), {args.shares} shares, round {r}: {total:,} instructions, "
                  f"{lib:,} in {LIBRARY} ({lib / max(args.shares, 1):,.0f} a share)")
            for obj, v in per_object.most_common():
                print(f"   {v:>14,}  {100 * v / total:5.1f}%  {obj}")
            print(f"   top {args.top} functions:")
            for (obj, fn), v in per_function.most_common(args.top):
                print(f"   {v:>14,}  {100 * v / total:5.1f}%  {obj}: {fn}")
            summary.append((name, target, r, total, lib))
            if r != 1 or not args.calls:
                continue
            lib_map = next((m for m in maps if os.path.basename(m[3]).startswith(LIBRARY)), None)
            if lib_map is None:
                continue
            arm = target == "arm"
            calls = library_calls(lib_map[3], lib_map[0], lib_map[2],
                                  [b for b in blocks if lib_map[0] <= b[0] < lib_map[1]],
                                  args.calls.split(","), args.objdump if arm else "objdump", arm)
            for callee, callers in calls.items():
                spent = sum(v for (o, fn), v in per_function.items() if fn.lstrip("~").split("@")[0] == callee)
                n = sum(callers.values())
                each = f", {spent / n:,.0f} instructions a call in it" if n and spent else ""
                print(f"   calls of {callee} from {LIBRARY}: {n:,}{each}")
                for (caller, cond), v in callers.most_common(6):
                    print(f"   {'<=' if cond else '  '}{v:>12,}  {caller}")
    print(f"== summary, {args.shares} shares (instructions of one add+delete)")
    for name, target, r, total, lib in summary:
        print(f"   {name:<8} round {r}: {total:>14,} in all  {lib:>14,} in {LIBRARY}"
              f"  {lib / max(args.shares, 1):>9,.0f} a share  {total / max(args.shares, 1):>9,.0f} a share in all")
    # The first run against each other one, round by round.
    first = [s for s in summary if s[0] == summary[0][0]]
    for name, target, r, total, lib in summary:
        base = next((b for b in first if b[2] == r), None)
        if name != summary[0][0] and base:
            print(f"   round {r}: {summary[0][0]} / {name} = {base[3] / total:.2f} in all, "
                  f"{base[4] / lib:.2f} in {LIBRARY}")


if __name__ == "__main__":
    main()
