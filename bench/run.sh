#!/usr/bin/env bash
# Builds the benchmark preset (kalvex, the GMP and Arb pi programs, the Google Benchmark
# binaries) and runs the pi comparison; arguments go to bench/pi_bench.py, for example
#   bench/run.sh --sizes 1e5,1e6,1e7,1e8 --repeat 3
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake --preset bench >/dev/null
cmake --build --preset bench
/usr/bin/python3 bench/pi_bench.py "$@"
