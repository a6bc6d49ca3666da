"""kalvex against the GMP reference program and Arb, side by side on one core.

For each digit count the three programs run in alternation, REPEAT times each, pinned to one
core; the wall time and peak resident memory of every run come from the operating system
(wait4's rusage). All outputs must be identical. The medians, the ratios kalvex / peer and the
peak memory go to a Markdown table, and the times to a log-log plot.

    python3 bench/pi_bench.py [--sizes 1e5,1e6,1e7] [--repeat 3] [--out bench/results]
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
PROGRAMS = {
    "kalvex": os.path.join(BUILD, "kalvex"),
    "gmp": os.path.join(BUILD, "bench", "pi_gmp"),
    "arb": os.path.join(BUILD, "bench", "pi_arb"),
}


def run_once(path, digits, out_file, core):
    cmd = [path, str(digits), out_file]
    if core is not None:
        cmd = ["taskset", "-c", str(core)] + cmd
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {status}")
    return wall, usage.ru_maxrss * 1024  # ru_maxrss is in KiB on Linux


def measure(sizes, repeat, core, workdir):
    results = {}  # (program, digits) -> list of (seconds, bytes)
    for digits in sizes:
        for rep in range(repeat):
            for name, path in PROGRAMS.items():
                out_file = os.path.join(workdir, f"{name}.txt")
                results.setdefault((name, digits), []).append(
                    run_once(path, digits, out_file, core))
            ref = os.path.join(workdir, "kalvex.txt")
            for name in PROGRAMS:
                if name != "kalvex" and not filecmp.cmp(
                        ref, os.path.join(workdir, f"{name}.txt"), shallow=False):
                    sys.exit(f"{name} and kalvex disagree at {digits} digits")
            print(f"{digits:>11} digits, round {rep + 1}/{repeat}: " + ", ".join(
                f"{n} {results[(n, digits)][-1][0]:.3f} s" for n in PROGRAMS), flush=True)
    return results


def table(sizes, results, repeat):
    med = {k: (statistics.median(t for t, _ in v), max(m for _, m in v))
           for k, v in results.items()}
    lines = [
        f"| digits | kalvex (s) | GMP program (s) | Arb (s) | kalvex / GMP | kalvex / Arb "
        f"| peak MiB kalvex / GMP / Arb | memory kalvex / GMP |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    mib = 1 << 20
    for d in sizes:
        k, g, a = med[("kalvex", d)], med[("gmp", d)], med[("arb", d)]
        lines.append(
            f"| {d:,} | {k[0]:.3f} | {g[0]:.3f} | {a[0]:.3f} | {k[0] / g[0]:.2f} "
            f"| {k[0] / a[0]:.2f} | {k[1] / mib:.0f} / {g[1] / mib:.0f} / {a[1] / mib:.0f} "
            f"| {k[1] / g[1]:.2f} |")
    lines.append("")
    lines.append(f"Medians of {repeat} alternating runs per program and size, one core; all "
                 "outputs identical.")
    return "\n".join(lines) + "\n", med


def plot(sizes, med, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    for name, label in (("kalvex", "kalvex"), ("gmp", "GMP program"), ("arb", "Arb")):
        ax.plot(sizes, [med[(name, d)][0] for d in sizes], marker="o", label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("decimal digits of pi")
    ax.set_ylabel("wall time (s), median")
    ax.set_title("Computing pi on one core")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e5,1e6,1e7",
                    help="comma-separated digit counts (add 1e8 for the long run)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--core", type=int, default=1, help="core to pin to; -1 for none")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    repeat = max(3, args.repeat)
    core = None if args.core < 0 else args.core
    for name, path in PROGRAMS.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: run bench/run.sh")
    with tempfile.TemporaryDirectory() as workdir:
        results = measure(sizes, repeat, core, workdir)
    text, med = table(sizes, results, repeat)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "pi.md"), "w") as f:
        f.write(text)
    plot(sizes, med, os.path.join(args.out, "pi.png"))
    print(text)


if __name__ == "__main__":
    main()
