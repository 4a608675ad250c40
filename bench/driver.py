#!/usr/bin/env python3
"""Runs skerrow against the floor program and prints the figures as tables.

Started by bench/run.sh, which builds both first. Every timed run gets a fresh
spool made by spoolgen, runs with its standard output going to a file, and is
checked afterwards: every mailbox and ".bin" directory where the layout puts
it, and one "Move" line per entry in the log. Tool and floor alternate
(A B A B ...) and each pair gives one ratio; the tables show medians.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

# A run of a tenth of a second is timed against the noise of a shared
# machine: dry runs and checks get this many times the pairs, which costs
# little.
SHORT_RUN_PAIRS = 5

CASES = [
    # name, layout made, -hash, -doit, layout expected afterwards
    ("flat->2", 0, 2, True, 2),
    ("2->flat", 2, 0, True, 0),
    ("dry flat->2", 0, 2, False, 0),
]


def fs_type(path):
    r = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], capture_output=True,
                       text=True)
    if r.returncode == 0 and r.stdout.strip():
        return r.stdout.split()[0]
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True,
                          text=True, check=True).stdout.strip()


class Bench:
    def __init__(self, args):
        self.args = args
        build = os.path.abspath(args.build)
        self.programs = {
            "tool": os.path.join(build, "skerrow", "skerrow"),
            "floor": os.path.join(build, "floor"),
        }
        # The safe floor (fenced, one look at what each rename took) unless
        # --bare-floor asks for the one without either.
        self.floor_args = [] if args.bare_floor else ["-safe"]
        self.spoolgen = os.path.join(build, "spoolgen")
        self.measure = os.path.join(build, "measure")
        self.failures = []

    def spool(self, action, root, count, layout):
        r = subprocess.run([self.spoolgen, action, root, str(count), str(self.args.seed),
                            str(layout)])
        if r.returncode != 0:
            raise SystemExit(f"spoolgen {action} {root} failed")

    def make(self, base, count, layout):
        root = os.path.join(base, "spool")
        self.remove(root)
        self.spool("make", root, count, layout)
        os.sync()  # keep the write-back of the new spool out of the timed run
        return root

    @staticmethod
    def remove(path):
        if os.path.lexists(path):
            subprocess.run(["rm", "-rf", path], check=True)

    def run(self, program, root, scheme, doit, base, extra=()):
        """Runs one conversion in base/run; returns (wall s, cpu s, peak RSS KiB)."""
        cwd = os.path.join(base, "run")
        self.remove(cwd)
        os.makedirs(cwd)
        argv = [self.programs[program], "-hash", str(scheme), "-path", root]
        if doit:
            argv.append("-doit")
        if program == "floor":
            argv.extend(self.floor_args)
        argv.extend(extra)
        with open(os.path.join(cwd, "stdout"), "wb") as out:
            r = subprocess.run([self.measure] + argv, cwd=cwd, stdout=out,
                               stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} exited with {r.returncode}: {r.stderr}")
        wall, user, system, rss = r.stderr.split()[-4:]
        return float(wall), float(user) + float(system), int(rss)

    def verify(self, program, base, root, count, layout, what):
        """Checks the tree and the log of the run just made."""
        r = subprocess.run([self.spoolgen, "check", root, str(count), str(self.args.seed),
                            str(layout)])
        with open(os.path.join(base, "run", "skerrow.log"), "rb") as log:
            moves = log.read().count(b"\nMove ")
        ok = r.returncode == 0 and moves == count
        if not ok:
            self.failures.append(f"{what} {program}: tree {'ok' if r.returncode == 0 else 'WRONG'}"
                                 f", {moves} Move lines for {count} entries")
        return ok

    def paired(self, fs_name, base, count, case, reps):
        name, layout_in, scheme, doit, layout_out = case
        what = f"{fs_name} {name} N={count}"
        figures = {"tool": [], "floor": []}
        root = None
        for rep in range(reps):
            for program in ("tool", "floor"):
                if doit or root is None:
                    root = self.make(base, count, layout_in)
                figures[program].append(self.run(program, root, scheme, doit, base))
                self.verify(program, base, root, count, layout_out, what)
            print(f"  {what}: {rep + 1}/{reps}", file=sys.stderr, end="\r")
        print(file=sys.stderr)
        self.remove(root)
        self.remove(os.path.join(base, "run"))
        return what, figures

    def check_against_dry(self, fs_name, base, count, reps):
        """-check against the dry run of flat->2 on one spool, alternating; both leave it as
        it is and announce one Move per entry."""
        what = f"{fs_name} flat->2 N={count}"
        figures = {"check": [], "dry": []}
        root = self.make(base, count, 0)
        for rep in range(reps):
            for mode in ("check", "dry"):
                extra = ["-check"] if mode == "check" else []
                figures[mode].append(self.run("tool", root, 2, False, base, extra))
                self.verify("tool", base, root, count, 0, f"{what} {mode}")
            print(f"  check {what}: {rep + 1}/{reps}", file=sys.stderr, end="\r")
        print(file=sys.stderr)
        self.remove(root)
        self.remove(os.path.join(base, "run"))
        return what, figures

    def strace_counts(self, base, count):
        rows = []
        for case in CASES:
            name, layout_in, scheme, doit, layout_out = case
            calls = {}
            for program in ("tool", "floor"):
                root = self.make(base, count, layout_in)
                cwd = os.path.join(base, "run")
                self.remove(cwd)
                os.makedirs(cwd)
                trace = os.path.join(base, "strace.txt")
                argv = ["strace", "-c", "-f", "-o", trace, self.programs[program],
                        "-hash", str(scheme), "-path", root] + (["-doit"] if doit else [])
                if program == "floor":
                    argv += self.floor_args
                with open(os.path.join(cwd, "stdout"), "wb") as out:
                    subprocess.run(argv, cwd=cwd, stdout=out, check=True)
                self.verify(program, base, root, count, layout_out, f"strace {name}")
                calls[program] = parse_strace(trace)
                self.remove(root)
            rows.append((name, calls))
        self.remove(os.path.join(base, "run"))
        return rows


def parse_strace(path):
    """Returns {syscall: calls} from the summary of strace -c."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if (len(fields) >= 5 and fields[0][0].isdigit() and "." in fields[0]
                    and fields[-1] != "total"):
                counts[fields[-1]] = int(fields[3])
    return counts


# Forms of one operation, by path and relative to a directory descriptor
# (mkdir and mkdirat, ...). The differences column counts each group as one,
# named by the members either program made: a tool and a floor that use
# different forms would otherwise show as two large differences cancelling
# each other, and hide the real ones.
FAMILIES = [
    ("open", "openat", "openat2"),
    ("mkdir", "mkdirat"),
    ("rename", "renameat", "renameat2"),
    ("unlink", "unlinkat", "rmdir"),
    ("link", "linkat"),
    ("stat", "lstat", "fstat", "newfstatat", "statx"),
    ("chmod", "fchmod", "fchmodat", "fchmodat2"),
    ("chown", "lchown", "fchown", "fchownat"),
]
FAMILY_OF = {name: family[0] for family in FAMILIES for name in family}


def differences(tool, floor):
    """Returns [(name, tool - floor calls)], largest first, forms of one operation together."""
    groups = {}
    for name in set(tool) | set(floor):
        members, diff = groups.get(FAMILY_OF.get(name, name), ([], 0))
        groups[FAMILY_OF.get(name, name)] = (members + [name],
                                             diff + tool.get(name, 0) - floor.get(name, 0))
    rows = [("/".join(sorted(members, key=lambda m: (len(m), m))), diff)
            for members, diff in groups.values()]
    return sorted(rows, key=lambda kv: (-abs(kv[1]), kv[0]))


def median(values):
    return statistics.median(values)


def print_paired(results, limit):
    print(f"{'case':<32} {'wall tool':>9} {'floor':>7} {'ratio':>6} "
          f"{'cpu tool':>9} {'floor':>7} {'ratio':>6} {'RSS tool':>9} {'floor':>7} "
          f"{'ratio':>6}  within {limit:.2f}x")
    for what, fig in results:
        tool, flo = fig["tool"], fig["floor"]
        wall_ratio = median([t[0] / f[0] for t, f in zip(tool, flo)])
        cpu_ratio = median([t[1] / f[1] for t, f in zip(tool, flo)])
        rss_t, rss_f = max(t[2] for t in tool), max(f[2] for f in flo)
        ok = wall_ratio <= limit and cpu_ratio <= limit
        print(f"{what:<32} {median([t[0] for t in tool]):8.3f}s {median([f[0] for f in flo]):6.3f}s"
              f" {wall_ratio:6.3f} {median([t[1] for t in tool]):8.3f}s "
              f"{median([f[1] for f in flo]):6.3f}s {cpu_ratio:6.3f} {rss_t / 1024:7.1f}MB "
              f"{rss_f / 1024:5.1f}MB {rss_t / rss_f:6.3f}  {'yes' if ok else 'NO'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--full", action="store_true",
                        help="also the paired runs with 1,000,000 mailboxes, more repetitions "
                             "for memory and linearity")
    parser.add_argument("--quick", action="store_true",
                        help="a short look: 50,000 mailboxes, strace on 20,000, no 1,000,000 runs")
    parser.add_argument("--count", type=int, default=200000)
    parser.add_argument("--reps", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--disk", default="/var/tmp",
                        help="directory on a disk file system to work in (default /var/tmp)")
    parser.add_argument("--shm", default="/dev/shm",
                        help="directory on tmpfs to work in (default /dev/shm)")
    parser.add_argument("--strace-count", type=int, default=200000,
                        help="mailboxes for the system call counts (default 200,000: letter "
                             "directories are made once per spool, so small spools inflate "
                             "their share)")
    parser.add_argument("--bare-floor", action="store_true",
                        help="compare with the floor without the fence and the look at what "
                             "each rename took (the default floor has both: -safe)")
    parser.add_argument("--only", choices=["paired", "strace", "memory", "check"],
                        action="append")
    args = parser.parse_args()
    if args.quick:
        args.count, args.strace_count = 50000, 20000
    bench = Bench(args)
    phases = args.only or (["paired", "strace", "check"] if args.quick
                           else ["paired", "strace", "memory", "check"])

    places = []
    for name, parent in (("disk", args.disk), ("tmpfs", args.shm)):
        kind = fs_type(parent)
        if (name == "disk") == (kind == "tmpfs"):
            raise SystemExit(f"{parent} is on {kind}; pass --disk/--shm to pick other places")
        places.append((f"{name}({kind})", tempfile.mkdtemp(prefix="skerrow-bench-", dir=parent)))
    try:
        return run_phases(bench, args, phases, places)
    finally:
        for _, base in places:
            Bench.remove(base)


def run_phases(bench, args, phases, places):
    started = time.time()
    if "paired" in phases:
        counts = [args.count] + ([1000000] if args.full and args.count != 1000000 else [])
        results = []
        for count in counts:
            for fs_name, base in places:
                for case in CASES:
                    results.append(bench.paired(fs_name, base, count, case,
                                                args.reps * (1 if case[3] else SHORT_RUN_PAIRS)))
        print(f"\nTool against floor, {args.reps} interleaved pairs each "
              f"({args.reps * SHORT_RUN_PAIRS} for a dry run; "
              "medians; ratio = median of the paired tool/floor ratios; RSS = highest)")
        print_paired(results, 1.10)

    if "strace" in phases:
        fs_name, base = places[1]
        rows = bench.strace_counts(base, args.strace_count)
        n = args.strace_count
        print(f"\nSystem calls per entry (strace -c -f, N={n}, {fs_name}; "
              "moved entries for the conversions, listed entries for the dry run)")
        print(f"{'case':<14} {'tool':>8} {'floor':>8} {'diff':>7}  within +0.05   "
              "largest differences (tool-floor calls; a/b = forms of one operation)")
        for name, calls in rows:
            t, f = sum(calls["tool"].values()), sum(calls["floor"].values())
            top = differences(calls["tool"], calls["floor"])[:4]
            print(f"{name:<14} {t / n:8.4f} {f / n:8.4f} {(t - f) / n:7.4f}  "
                  f"{'yes' if (t - f) / n <= 0.05 else 'NO':<13}  "
                  + ", ".join(f"{k} {v:+d}" for k, v in top if v))

    if "memory" in phases:
        fs_name, base = places[1]
        big, small = 1000000, 100000
        reps = 3 if args.full else 1
        small_reps = 3
        mem = {"tool": [], "floor": []}
        times = {(p, c): [] for p in ("tool", "floor") for c in (big, small)}
        for rep in range(max(reps, small_reps)):
            for count in ((big, small) if rep < reps else (small,)):
                for program in ("tool", "floor"):
                    root = bench.make(base, count, 0)
                    wall, cpu, rss = bench.run(program, root, 2, True, base)
                    bench.verify(program, base, root, count, 2, f"memory N={count}")
                    times[(program, count)].append(wall)
                    if count == big:
                        mem[program].append(rss)
                    bench.remove(root)
            print(f"  memory/linearity: {rep + 1}", file=sys.stderr, end="\r")
        print(file=sys.stderr)
        bench.remove(os.path.join(base, "run"))
        rt, rf = max(mem["tool"]), max(mem["floor"])
        print(f"\nPeak RSS, flat->2 -doit of one flat directory of {big:,} mailboxes ({fs_name})")
        print(f"  tool {rt / 1024:.1f} MB, floor {rf / 1024:.1f} MB, ratio {rt / rf:.3f}  "
              f"within 1.25x: {'yes' if rt / rf <= 1.25 else 'NO'}")
        print(f"Linearity, flat->2 -doit ({fs_name}; median of {reps} run(s) at {big:,}, "
              f"{small_reps} at {small:,})")
        for program in ("tool", "floor"):
            tb, ts = median(times[(program, big)]), median(times[(program, small)])
            print(f"  {program:<5} {tb:7.3f}s / {ts:6.3f}s = {tb / ts:5.2f}x"
                  + (f"  within 11x: {'yes' if tb / ts <= 11 else 'NO'}" if program == "tool"
                     else ""))

    if "check" in phases:
        pairs = args.reps * SHORT_RUN_PAIRS
        rows = [bench.check_against_dry(fs_name, base, args.count, pairs)
                for fs_name, base in places]
        print(f"\n-check against the dry run, {pairs} interleaved pairs each on one spool "
              "(medians; ratio = median of the paired check/dry ratios; RSS = highest)")
        print(f"{'case':<32} {'wall check':>10} {'dry':>7} {'ratio':>6} {'RSS check':>10} "
              f"{'dry':>7} {'ratio':>6}  within 1.30x (RSS 1.50x)")
        for what, fig in rows:
            check, dry = fig["check"], fig["dry"]
            wall_ratio = median([c[0] / d[0] for c, d in zip(check, dry)])
            rss_c, rss_d = max(c[2] for c in check), max(d[2] for d in dry)
            ok = wall_ratio <= 1.3 and rss_c / rss_d <= 1.5
            print(f"{what:<32} {median([c[0] for c in check]):9.3f}s "
                  f"{median([d[0] for d in dry]):6.3f}s {wall_ratio:6.3f} "
                  f"{rss_c / 1024:8.1f}MB {rss_d / 1024:5.1f}MB {rss_c / rss_d:6.3f}  "
                  f"{'yes' if ok else 'NO'}")

    print(f"\nBenchmark took {time.time() - started:.0f}s.")
    if bench.failures:
        print("RUNS THAT DID NOT CONVERT CORRECTLY:")
        for failure in bench.failures:
            print("  " + failure)
        return 1
    print("Every run was checked: all entries in place, one Move line each.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
