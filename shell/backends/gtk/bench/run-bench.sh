#!/usr/bin/env bash
# Builds the release benchmark and the WebKitGTK floor program, runs both in the same session
# under Xvfb, and prints both sets of figures with the ratios.
# Usage: shell/backends/gtk/bench/run-bench.sh [calls] [floor source]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
calls="${1:-5000}"
floor_src="${2:-$root/../shared/bench/webkit-floor.c}"
# BUILD_DIR picks another folder configured like the release preset.
if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=OFF \
    -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=ON >/dev/null
else
  build="$root/build/release"
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" -j "${JOBS:-3}" --target quarvel_gtk_bench >/dev/null
floor_bin="$build/webkit-floor"
gcc -O2 "$floor_src" -o "$floor_bin" $(pkg-config --cflags --libs webkit2gtk-4.1)

ours=$(xvfb-run -a "$build/shell/backends/gtk/bench/quarvel_gtk_bench" "$calls")
floor=$(xvfb-run -a "$floor_bin" "$calls")
echo "== quarvel (GTK backend)"; echo "$ours"
echo "== floor"; echo "$floor"
pick() { awk -v k="$1" '$1 == k { print $2 }'; }
ol=$(echo "$ours" | pick start_to_load_finished_ms)
fl=$(echo "$floor" | pick start_to_load_finished_ms)
om=$(echo "$ours" | pick ipc_roundtrip_mean_ms)
fm=$(echo "$floor" | pick ipc_roundtrip_mean_ms)
awk -v ol="$ol" -v fl="$fl" -v om="$om" -v fm="$fm" 'BEGIN {
  printf "ratio start_to_load_finished %.2f\nratio ipc_roundtrip_mean %.2f\n", ol / fl, om / fm }'
