"""What the benchmark build holds and where the runs go: shared by pi_bench.py and mul_bench.py."""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def built_peers():
    """The peers the current configuration builds (bench/CMakeLists.txt writes the list)."""
    path = os.path.join(BUILD, "bench", "peers.txt")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def cmake_cache(name):
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def flint3_version():
    prefix = cmake_cache("FLINT3_PREFIX")
    try:
        with open(os.path.join(prefix, "include", "flint", "flint.h")) as f:
            m = re.search(r'#define FLINT_VERSION "([^"]+)"', f.read())
            return m.group(1) if m else "3"
    except OSError:
        return "3"


def debian_version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "?"
    # "2:6.2.1+dfsg1-1.1" -> "6.2.1"
    return re.sub(r"^\d+:", "", out).split("+")[0].split("-")[0]


def cpu_ranges(cpus):
    """{10, 11, 12, 14} -> '10-12,14'"""
    cpus = sorted(cpus)
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(parts)


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


# Read when a benchmark starts, for the machine line written at its end.
START_LOAD = load_average()


def machine_line(pinned):
    """The machine's cores, the mask this process may use, and the cores the runs had."""
    affinity = os.sched_getaffinity(0)
    return (f"Machine: {os.cpu_count()} cores (nproc {len(affinity)}, affinity mask "
            f"{cpu_ranges(affinity)}), load average {START_LOAD} at the start and "
            f"{load_average()} at the end; runs pinned to core "
            f"{cpu_ranges(pinned)}.")


def pinned_cores(first, count):
    cores = set(range(first, first + count))
    allowed = os.sched_getaffinity(0)
    if not cores <= allowed:
        raise SystemExit(f"cores {cpu_ranges(cores)} are outside the affinity mask "
                         f"{cpu_ranges(allowed)}")
    return cores
