#!/usr/bin/env bash
# Builds and runs every test (release build), or with --sanitize the fast tests under
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
preset=release
[ "${1:-}" = "--sanitize" ] && preset=sanitize
jobs=$(nproc)
cmake --preset "$preset" -DVESK_BUILD_TESTS=ON >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
