#!/usr/bin/env bash
# Builds the release benchmarks and their floors, runs ours and the floor in the same session,
# interleaved round by round, and prints each round's figures, the medians and the ratios:
#   - desktop: start -> main page load-finished, IPC round trips page -> native -> page (mean,
#     median, p99), their CPU time, and idle memory (PSS of the program and its web processes),
#     against bench/webkit_floor under one private Xvfb. The floor runs twice a round, answering
#     through the message's reply and by evaluating a script. For each figure the floor is the
#     way whose median over all rounds is the lower one, and every ratio compares ours with that
#     way in the same round. (Taking the lower of two noisy runs in each round would favour the
#     floor by the noise alone.);
#   - headless: start -> "Application started" of quarvel without a display, against a program
#     that prints a line.
# Usage: bench/run-bench.sh [calls] [rounds]
# Fifteen rounds by default: the p99 of a single round moves by a factor of two with what else
# the machine does, and the median of five rounds' ratios did not settle.
# BUILD_DIR picks another folder configured like the release preset; JOBS the build's jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
calls="${1:-5000}"
rounds="${2:-15}"
if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=OFF \
    -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=ON >/dev/null
else
  build="$root/build/release"
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" -j "${JOBS:-3}" --target quarvel quarvel_gtk_bench webkit_floor \
  time_to_line print_line >/dev/null

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One private X server for every desktop run.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"

# PSS in KiB of a process and all its descendants.
tree_pss() {
  local pids=("$1") i=0 total=0 p
  while [ $i -lt ${#pids[@]} ]; do
    for p in $(pgrep -P "${pids[$i]}" || true); do pids+=("$p"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    total=$((total + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Runs one desktop program (with its mode, if any) to its figures, reads its idle memory, and
# prints the figures.
desktop_run() {
  local out="$work/out.$RANDOM" pid
  DISPLAY="$display" "$1" "$calls" 4 "${@:2}" >"$out" 2>"$out.err" &
  pid=$!
  for _ in $(seq 1200); do
    grep -q '^idle' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^idle' "$out"; then
    echo "$1 gave no figures:" >&2
    cat "$out" "$out.err" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  sleep 2
  echo "idle_pss_kib $(tree_pss "$pid")"
  grep -v '^idle' "$out"
  wait "$pid" || true
}

pick() { awk -v k="$1" '$1 == k { print $2 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load before: $(uptime)"
keys="start_to_load_finished_ms ipc_roundtrip_mean_ms ipc_roundtrip_median_ms ipc_roundtrip_p99_ms ipc_cpu_ms_per_call idle_pss_kib"
for r in $(seq "$rounds"); do
  # Rotate the order, so that a drift of the machine's load favours none of them.
  case $((r % 3)) in
    1) order="reply evaluate ours" ;;
    2) order="ours reply evaluate" ;;
    *) order="evaluate ours reply" ;;
  esac
  for who in $order; do
    if [ "$who" = ours ]; then
      desktop_run "$build/shell/backends/gtk/bench/quarvel_gtk_bench" >"$work/ours.$r"
    else
      desktop_run "$build/bench/webkit_floor" "$who" >"$work/$who.$r"
    fi
  done
  echo "== round $r: ours / floor by reply, by evaluation"
  for k in $keys; do
    printf "%-26s %10s %10s %10s\n" "$k" "$(pick "$k" <"$work/ours.$r")" \
      "$(pick "$k" <"$work/reply.$r")" "$(pick "$k" <"$work/evaluate.$r")"
  done
done

# The median over the rounds of one program's (or floor way's) figure.
median_of() { for r in $(seq "$rounds"); do pick "$2" <"$work/$1.$r"; done | median; }

echo "== desktop, median of $rounds rounds ($calls calls each): ours / floor (its way) / ratio"
for k in $keys; do
  o=$(median_of ours "$k")
  a=$(median_of reply "$k")
  b=$(median_of evaluate "$k")
  way=$(awk -v a="$a" -v b="$b" 'BEGIN { print (a + 0 <= b + 0 ? "reply" : "evaluate") }')
  f=$(median_of "$way" "$k")
  ratio=$(for r in $(seq "$rounds"); do
    awk -v o="$(pick "$k" <"$work/ours.$r")" -v f="$(pick "$k" <"$work/$way.$r")" \
      'BEGIN { printf "%.4f\n", o / f }'
  done | median)
  printf "%-26s %10s %10s (%s)  %.2f\n" "$k" "$o" "$f" "$way" "$ratio"
done

# Headless start: no display, a home and runtime folder of its own.
mkdir -p "$work/home" "$work/run" "$work/tmp"
chmod 700 "$work/run"
headless() {
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    TMPDIR="$work/tmp" "$build/bench/time_to_line" 21 "Application started" "$@"
}
echo "== headless start -> \"Application started\", 21 runs: ours / floor"
# A first start prepares the home as an installation's first start does; the runs measured are
# the starts that follow, once the deployed files have settled.
headless "$build/app/quarvel" >/dev/null
sleep 3
ours=$(headless "$build/app/quarvel")
floor=$(headless "$build/bench/print_line")
for k in median_ms mean_ms min_ms max_ms; do
  printf "%-26s %10s %10s\n" "$k" "$(echo "$ours" | pick "$k")" "$(echo "$floor" | pick "$k")"
done
# Both are medians of the same run; what the program adds to a bare start is the difference.
awk -v o="$(echo "$ours" | pick median_ms)" -v f="$(echo "$floor" | pick median_ms)" \
  'BEGIN { printf "%-26s %10.2f ms, ratio %.1f\n", "median ours - floor", o - f, o / f }'
echo "load after: $(uptime)"
