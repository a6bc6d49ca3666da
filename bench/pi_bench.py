"""kalvex against the pi programs of its peers, side by side, pinned.

The peers are the GMP reference program (bench/pi_gmp.cpp), Arb 2.23 on Debian's FLINT 2.9
(bench/pi_arb.cpp) and, when the build was given FLINT3_PREFIX, FLINT 3's arb_const_pi
(bench/pi_arb.cpp built as pi_flint3). For each digit count the programs run in alternation, REPEAT times each
(at least 3), pinned to one core (THREADS cores from --core with --threads); wall time, user and
system time and peak resident memory of every run come from the operating system (wait4's
rusage; the peak through GNU time, so that the interpreter's own does not count). All outputs
must be identical to kalvex's. The medians, the ratios kalvex / peer and the resources go to a
Markdown table, and the times to a log-log plot.

    python3 bench/pi_bench.py [--sizes 1e5,1e6,1e7] [--repeat 3] [--core 1] [--threads 1]
                              [--peers gmp,arb,flint3] [--out bench/results] [--name pi]

With --scaling, kalvex and FLINT 3 (the programs that take threads) run instead at 1, 2, 4 and
8 threads and on all the cores from --core to the end of the affinity mask, each count pinned
to that many cores; counts beyond those cores are left out, and the table says so. The table
goes to NAME_threads.md, and the times and peak memory against the thread count to
NAME_threads.png.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from peers import BUILD, ROOT, built_peers, debian_version, flint3_version, machine_line, \
    pinned_cores

PATHS = {
    "kalvex": os.path.join(BUILD, "kalvex"),
    "flint3": os.path.join(BUILD, "bench", "pi_flint3"),
    "gmp": os.path.join(BUILD, "bench", "pi_gmp"),
    "arb": os.path.join(BUILD, "bench", "pi_arb"),
}
# The peers that can use more than one thread, and how they are told.
THREAD_FLAG = {"kalvex": "-t", "flint3": "-t"}


def labels():
    return {
        "kalvex": "kalvex",
        "flint3": f"FLINT {flint3_version()}",
        "gmp": f"GMP program ({debian_version('libgmp10')})",
        "arb": f"Arb {debian_version('libflint-arb2')}",
    }


def short_label(name):
    return {"kalvex": "kalvex", "flint3": "FLINT 3", "gmp": "GMP", "arb": "Arb"}[name]


def takes_threads(path):
    """Whether the program's usage text, printed when it gets no arguments, lists -t."""
    usage = subprocess.run([path], capture_output=True, text=True)
    lines = (usage.stdout + usage.stderr).splitlines()
    return any(line.lstrip().startswith("-t") for line in lines)


def run_once(name, digits, out_file, cores, threads, workdir):
    cmd = [PATHS[name]]
    if threads > 1 and name in THREAD_FLAG:
        cmd += [THREAD_FLAG[name], str(threads)]
    cmd += [str(digits), out_file]
    # GNU time forks the program from a small process: a child of this Python would start its
    # peak memory from the interpreter's, since the kernel keeps the high-water mark over exec.
    mem_file = os.path.join(workdir, "maxrss")
    timed = ["/usr/bin/time", "-f", "%M", "-o", mem_file] + cmd
    start = time.perf_counter()
    proc = subprocess.Popen(timed, stdout=subprocess.DEVNULL,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {status}")
    with open(mem_file) as f:
        rss_kib = int(f.read().split()[-1])
    # user and system time include the program, waited for by time; ru_maxrss does not serve.
    return {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime, "rss": rss_kib * 1024}


def measure(programs, sizes, repeat, cores, threads, workdir):
    results = {}  # (program, digits) -> list of run records
    for digits in sizes:
        for rep in range(repeat):
            # Rotating the order spreads a slow moment of the machine over the programs.
            order = programs[rep % len(programs):] + programs[:rep % len(programs)]
            for name in order:
                out_file = os.path.join(workdir, f"{name}.txt")
                results.setdefault((name, digits), []).append(
                    run_once(name, digits, out_file, cores, threads, workdir))
            ref = os.path.join(workdir, "kalvex.txt")
            for name in programs:
                if name != "kalvex" and not filecmp.cmp(
                        ref, os.path.join(workdir, f"{name}.txt"), shallow=False):
                    sys.exit(f"{name} and kalvex disagree at {digits} digits")
            print(f"{digits:>11} digits, round {rep + 1}/{repeat}: " + ", ".join(
                f"{n} {results[(n, digits)][-1]['wall']:.3f} s" for n in programs), flush=True)
    return results


def medians(results):
    med = {}
    for key, runs in results.items():
        med[key] = {f: statistics.median(r[f] for r in runs) for f in ("wall", "user", "sys")}
        med[key]["rss"] = max(r["rss"] for r in runs)
    return med


def table(programs, sizes, med, repeat, cores, threads):
    names = labels()
    peers = [p for p in programs if p != "kalvex"]
    head = ["digits"] + [f"{names[p]} (s)" for p in programs] + \
        [f"kalvex / {short_label(p)}" for p in peers]
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    for d in sizes:
        k = med[("kalvex", d)]["wall"]
        row = [f"{d:,}"] + [f"{med[(p, d)]['wall']:.3f}" for p in programs] + \
            [f"{k / med[(p, d)]['wall']:.2f}" for p in peers]
        lines.append("| " + " | ".join(row) + " |")
    lines += ["", "Resources of each program (medians of user and system time, the largest peak "
              "resident memory of its runs):", ""]
    head = ["digits", "program", "wall (s)", "user (s)", "sys (s)", "peak MiB",
            "memory / kalvex"]
    lines += ["| " + " | ".join(head) + " |", "|---:|:---|" + "---:|" * (len(head) - 2)]
    mib = 1 << 20
    for d in sizes:
        for p in programs:
            m = med[(p, d)]
            lines.append(f"| {d:,} | {names[p]} | {m['wall']:.3f} | {m['user']:.3f} "
                         f"| {m['sys']:.3f} | {m['rss'] / mib:.0f} "
                         f"| {m['rss'] / med[('kalvex', d)]['rss']:.2f} |")
    lines.append("")
    lines.append(f"Medians of {repeat} alternating runs per program and size, "
                 f"{threads} thread{'s' if threads > 1 else ''}; all outputs identical to "
                 f"kalvex's. Peers that ran: {', '.join(names[p] for p in peers)}.")
    lines.append(machine_line(cores))
    return "\n".join(lines) + "\n"


def plot(programs, sizes, med, path, threads):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = labels()
    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    for name in programs:
        ax.plot(sizes, [med[(name, d)]["wall"] for d in sizes], marker="o", label=names[name])
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("decimal digits of pi")
    ax.set_ylabel("wall time (s), median")
    ax.set_title("Computing pi on one core" if threads == 1 else
                 f"Computing pi on {threads} cores")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


SCALING_COUNTS = (1, 2, 4, 8)


def cores_from(first):
    """How many cores of the affinity mask follow one another from core first (all of them
    when first is -1, for unpinned runs)."""
    allowed = os.sched_getaffinity(0)
    if first < 0:
        return len(allowed)
    n = 0
    while first + n in allowed:
        n += 1
    return n


def scaling_table(programs, sizes, per_count, repeat, available, first_core, skipped):
    names = labels()
    has_flint = "flint3" in programs
    head = ["digits", "threads", "kalvex (s)"]
    if has_flint:
        head += [f"{names['flint3']} (s)", "kalvex / FLINT 3"]
    head += ["kalvex speed-up"] + (["FLINT 3 speed-up"] if has_flint else []) + \
        ["kalvex peak MiB"] + (["FLINT 3 peak MiB"] if has_flint else []) + \
        ["kalvex sys (s)"] + (["FLINT 3 sys (s)"] if has_flint else [])
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    mib = 1 << 20
    for d in sizes:
        base = {p: per_count[1][(p, d)]["wall"] for p in programs}
        for t, med in sorted(per_count.items()):
            k, row = med[("kalvex", d)], [f"{d:,}", str(t)]
            f = med.get(("flint3", d))
            row.append(f"{k['wall']:.3f}")
            if has_flint:
                row += [f"{f['wall']:.3f}", f"{k['wall'] / f['wall']:.2f}"]
            row.append(f"{base['kalvex'] / k['wall']:.2f}")
            if has_flint:
                row.append(f"{base['flint3'] / f['wall']:.2f}")
            row.append(f"{k['rss'] / mib:.0f}")
            if has_flint:
                row.append(f"{f['rss'] / mib:.0f}")
            row.append(f"{k['sys']:.3f}")
            if has_flint:
                row.append(f"{f['sys']:.3f}")
            lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append(f"Medians of {repeat} alternating runs per program, size and thread count, each "
                 "count pinned to that many cores; speed-ups against the same program on one "
                 "thread; peak memory the largest of the runs; all outputs identical to "
                 "kalvex's.")
    where = "unpinned" if first_core < 0 else f"from core {first_core}"
    if skipped:
        lines.append(f"This machine gives the runs {available} cores ({where}): "
                     f"{', '.join(str(c) for c in skipped)} threads not measured.")
    lines.append(machine_line(cores_of(first_core, max(per_count))))
    return "\n".join(lines) + "\n"


def scaling_plot(programs, sizes, per_count, path):
    """Wall time and peak memory against the thread count: a line per program and size."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = labels()
    counts = sorted(per_count)
    fig, (ax_time, ax_mem) = plt.subplots(1, 2, figsize=(10.4, 4.4))
    for i, d in enumerate(sizes):
        color = f"C{i}"
        for name, style in zip(programs, ("-", "--")):
            label = f"{names[name]}, {d:.0e} digits".replace("e+0", "e")
            ax_time.plot(counts, [per_count[t][(name, d)]["wall"] for t in counts], style,
                         marker="o", color=color, label=label)
            ax_mem.plot(counts, [per_count[t][(name, d)]["rss"] / (1 << 20) for t in counts],
                        style, marker="o", color=color, label=label)
        # The ideal line: the one-thread time of kalvex divided by the threads.
        one = per_count[counts[0]][("kalvex", d)]["wall"]
        ax_time.plot(counts, [one / t for t in counts], ":", color=color, alpha=0.6,
                     label="kalvex's one-thread time / threads" if i == 0 else None)
    for ax in (ax_time, ax_mem):
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts)
        ax.set_xticklabels([str(t) for t in counts])
        ax.set_xlabel("threads (each on a core of its own)")
        ax.grid(True, which="both", alpha=0.3)
    ax_time.set_yscale("log")
    ax_time.set_ylabel("wall time (s), median")
    ax_time.legend(fontsize="small")
    ax_time.set_title("Computing pi in threads")
    ax_mem.set_yscale("log")
    ax_mem.set_ylabel("peak resident memory (MiB)")
    ax_mem.set_title("Peak memory")
    ax_mem.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def cores_of(first, count):
    return set(os.sched_getaffinity(0)) if first < 0 else pinned_cores(first, count)


def run_scaling(args, sizes, repeat, wanted):
    available = cores_from(args.core)
    if available < 1:
        sys.exit(f"core {args.core} is outside the affinity mask")
    counts = [c for c in SCALING_COUNTS if c <= available]
    if available not in counts:
        counts.append(available)
    skipped = [c for c in SCALING_COUNTS if c > available]
    programs = ["kalvex"] + (["flint3"] if "flint3" in wanted else [])
    if not takes_threads(PATHS["kalvex"]):
        sys.exit("this kalvex runs on one thread only (its usage lists no -t)")
    per_count = {}
    with tempfile.TemporaryDirectory() as workdir:
        for t in counts:
            cores = None if args.core < 0 else pinned_cores(args.core, t)
            print(f"-- {t} thread{'s' if t > 1 else ''}", flush=True)
            per_count[t] = medians(measure(programs, sizes, repeat, cores, t, workdir))
    text = scaling_table(programs, sizes, per_count, repeat, available, args.core, skipped)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, f"{args.name}_threads.md"), "w") as f:
        f.write(text)
    scaling_plot(programs, sizes, per_count, os.path.join(args.out, f"{args.name}_threads.png"))
    print(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e5,1e6,1e7",
                    help="comma-separated digit counts (add 1e8 for the long run)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--core", type=int, default=1,
                    help="first core to pin to; -1 for none")
    ap.add_argument("--threads", type=int, default=1,
                    help="threads for the programs that take them (kalvex, FLINT 3), pinned "
                         "to that many cores from --core")
    ap.add_argument("--peers", default=None,
                    help="comma-separated subset of gmp,arb,flint3 (default: all built)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--name", default="pi", help="the results are NAME.md and NAME.png")
    ap.add_argument("--scaling", action="store_true",
                    help="kalvex and FLINT 3 at 1, 2, 4, 8 threads and all cores from --core, "
                         "into NAME_threads.md and NAME_threads.png")
    args = ap.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    repeat = max(3, args.repeat)
    threads = max(1, args.threads)
    cores = None if args.core < 0 else pinned_cores(args.core, threads)
    built = built_peers()
    wanted = args.peers.split(",") if args.peers else built
    for p in wanted:
        if p not in built:
            sys.exit(f"peer {p} is not built (built: {', '.join(built) or 'none'}): "
                     "run bench/run.sh, with FLINT3_PREFIX for flint3")
    # kalvex first, then the fastest peer first, as the table reads.
    programs = ["kalvex"] + [p for p in ("flint3", "gmp", "arb") if p in wanted]
    for name in programs:
        if not os.access(PATHS[name], os.X_OK):
            sys.exit(f"missing {PATHS[name]}: run bench/run.sh")
    if args.scaling:
        run_scaling(args, sizes, repeat, wanted)
        return
    if threads > 1 and not takes_threads(PATHS["kalvex"]):
        sys.exit("this kalvex runs on one thread only (its usage lists no -t): use --threads 1")
    with tempfile.TemporaryDirectory() as workdir:
        results = measure(programs, sizes, repeat, cores, threads, workdir)
    med = medians(results)
    text = table(programs, sizes, med, repeat, cores or os.sched_getaffinity(0), threads)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, f"{args.name}.md"), "w") as f:
        f.write(text)
    plot(programs, sizes, med, os.path.join(args.out, f"{args.name}.png"), threads)
    print(text)


if __name__ == "__main__":
    main()
