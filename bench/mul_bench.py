"""libvesk's exact products against FLINT 3's flint_mpn_mul (when the build has it) and GMP's
mpz_mul: runs build/bench/bench/bench_mul pinned to one core, repetitions in random interleaving,
and writes the medians and the ratios libvesk / peer per size to a Markdown table.

    python3 bench/mul_bench.py [--repeat 5] [--core 1] [--filter REGEX] [--out bench/results]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from peers import BUILD, ROOT, built_peers, debian_version, flint3_version, machine_line, \
    pinned_cores

BENCH = os.path.join(BUILD, "bench", "bench_mul")
COLUMNS = [  # benchmark, heading
    ("BM_bigfloat_mul_exact", "bigfloat_mul, PREC_INF"),
    ("BM_limb_product", "limb product"),
    ("BM_flint_mpn_mul", "flint_mpn_mul"),
    ("BM_mpz_mul", "mpz_mul"),
]
UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def run(repeat, cores, pattern):
    cmd = [BENCH, "--benchmark_format=json", f"--benchmark_repetitions={repeat}",
           "--benchmark_enable_random_interleaving=true",
           f"--benchmark_filter={pattern}"]
    print(" ".join(cmd), flush=True)
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True,
                          preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
    times = defaultdict(list)  # (benchmark, a_len, b_len) -> milliseconds of each repetition
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, a_len, b_len = b["run_name"].split("/")[:3]
        times[(name, int(a_len), int(b_len))].append(b["real_time"] * UNIT_MS[b["time_unit"]])
    return {k: statistics.median(v) for k, v in times.items()}


def fmt_ms(ms):
    return f"{ms:.4g}" if ms < 1000 else f"{ms:,.0f}"


def fmt_shape(a_len, b_len):
    def n(x):
        for e in range(7, 1, -1):
            for m in (1, 2, 3):
                if x == m * 10 ** e:
                    return f"10^{e}" if m == 1 else f"{m}·10^{e}"
        return f"{x:,}"
    if a_len == b_len:
        return n(a_len)
    return f"{n(a_len)} × {n(b_len)} (1:{a_len // b_len})"


def table(med, has_flint, repeat, cores):
    cols = [(b, h) for b, h in COLUMNS if has_flint or b != "BM_flint_mpn_mul"]
    peer = "BM_flint_mpn_mul" if has_flint else "BM_mpz_mul"
    peer_short = "FLINT 3" if has_flint else "GMP"
    head = ["limbs"] + [f"{h} (ms)" for _, h in cols] + \
        [f"bigfloat_mul / {peer_short}", f"limb product / {peer_short}"]
    if has_flint:
        head.append("bigfloat_mul / GMP")
    shapes = sorted({(a, b) for (_, a, b) in med}, key=lambda s: (s[0] != s[1], s[0] // s[1],
                                                                  s[1]))
    lines = ["| " + " | ".join(head) + " |", "|:---|" + "---:|" * (len(head) - 1)]
    for a_len, b_len in shapes:
        def t(name):
            return med.get((name, a_len, b_len))

        def ratio(x, y):
            return f"{t(x) / t(y):.2f}" if t(x) and t(y) else "–"
        row = [fmt_shape(a_len, b_len)] + [fmt_ms(t(b)) if t(b) else "–" for b, _ in cols]
        row += [ratio("BM_bigfloat_mul_exact", peer), ratio("BM_limb_product", peer)]
        if has_flint:
            row.append(ratio("BM_bigfloat_mul_exact", "BM_mpz_mul"))
        lines.append("| " + " | ".join(row) + " |")
    peers = (f"FLINT {flint3_version()} (flint_mpn_mul), " if has_flint else "") + \
        f"GMP {debian_version('libgmp10')} (mpz_mul, balanced sizes only)"
    lines += ["",
              f"Medians of {repeat} repetitions in random interleaving (Google Benchmark), wall "
              "time per product of random operands, one thread; a ratio below 1 means libvesk "
              "is faster. The limb product is libvesk's NTT product (schoolbook or Karatsuba below the switches of mpn.h) "
              f"without the record and its rounding. Peers that ran: {peers}.",
              machine_line(cores)]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--core", type=int, default=1, help="core to pin to; -1 for none")
    ap.add_argument("--filter", default=None,
                    help="benchmark regex (default: the exact products of every size)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--name", default="mul", help="the table is NAME.md")
    args = ap.parse_args()
    if not os.access(BENCH, os.X_OK):
        sys.exit(f"missing {BENCH}: run bench/run.sh")
    has_flint = "flint3" in built_peers()
    names = [b for b, _ in COLUMNS if has_flint or b != "BM_flint_mpn_mul"]
    pattern = args.filter or "^(" + "|".join(names) + ")/"
    cores = None if args.core < 0 else pinned_cores(args.core, 1)
    med = run(max(3, args.repeat), cores, pattern)
    text = table(med, has_flint, max(3, args.repeat), cores or os.sched_getaffinity(0))
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, f"{args.name}.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
