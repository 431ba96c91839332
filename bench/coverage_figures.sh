#!/usr/bin/env bash
# Coverage figures: how much of a drive the camera keeps on the card, from
# the recordings themselves. The recorder drives a scenario on the simulated
# board (D1, one-minute files) through several power cycles; dashcam-measure
# then reads every recording (its start-time box and the times of its
# samples) against the board's log (the power on, the cut, every boot, to
# the millisecond) and gives, for the table against the goals:
#   start-up        power on -> the first picture in a file, per boot (from
#                   the supply's return after a dip, from the boot after a
#                   reset)
#   boundary gaps   between two files of one boot, per track: the next file's
#                   first sample less the end of the last one (its start plus
#                   its duration: 128 ms for an AAC frame at 8 kHz, a picture
#                   as long as the one before it); 0 when nothing is missing
#   cut loss        the battery cut -> the last picture kept (what a repair,
#                   or the recorder's completion at the next boot, recovers)
#   coverage        video on the card of the time the car powered the unit
#
# usage: bench/coverage_figures.sh [--only cycles|trips] [--scenario FILE] [--build DIR] [--out DIR]
#   --only NAME      only one of the two drives: cycles (bench/scenarios/
#                    coverage_power_cycles.txt: a cut, a power off, a dip; about
#                    10 minutes) or trips (coverage_short_trips.txt: four trips
#                    of 90 s; about 8 minutes)
#   --scenario FILE  drive this scenario instead (its column is named after it)
#   --build DIR      a build of this tree (default build/release, built when missing)
#   --out DIR        where the boards, the measurements and the table go
#                    (default out/coverage)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/release
OUT=out/coverage
SCENARIOS=(bench/scenarios/coverage_power_cycles.txt bench/scenarios/coverage_short_trips.txt)
while [ $# -gt 0 ]; do
  case "$1" in
    --only) shift
      case "$1" in
        cycles) SCENARIOS=(bench/scenarios/coverage_power_cycles.txt) ;;
        trips) SCENARIOS=(bench/scenarios/coverage_short_trips.txt) ;;
        *) echo "--only takes cycles or trips" >&2; exit 2 ;;
      esac ;;
    --scenario) shift; [ -r "$1" ] || { echo "--scenario: cannot read $1" >&2; exit 2; }; SCENARIOS=("$1") ;;
    --build) shift; BUILD="$1" ;;
    --out) shift; OUT="$1" ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -x "$BUILD/sim/dashcam-sim" ] || [ ! -x "$BUILD/sim/dashcam-measure" ]; then
  scripts/deps.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDASHCAM_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" >/dev/null
fi
mkdir -p "$OUT"

# Figures of one measurement, one "key value" a line.
figures() {
  awk '
    function range(n, lo, hi, unit, dec,    a, b) {
      if (n == 0) return "-"
      a = sprintf("%." dec "f", lo); b = sprintf("%." dec "f", hi)
      return a == b ? a " " unit : a " to " b " " unit
    }
    /^start-up: boot [0-9]+: [-0-9.]+ s from/ {
      s = $4 + 0; ns++; if (ns == 1 || s < slo) slo = s; if (ns == 1 || s > shi) shi = s; if (s <= 5) sok++ }
    /^start-up: boot [0-9]+: no picture/ { nopic++ }
    /^boundary: / {
      v = 0; a = ""; f = ""
      for (i = 1; i <= NF; i++) {
        if ($i == "video" && $(i + 1) == "gap") v = $(i + 2) * 1000
        if ($i == "sound" && $(i + 1) == "gap") { a = $(i + 2) * 1000; f = substr($(i + 4), 2) + 0 }
      }
      nv++; if (nv == 1 || v < vlo) vlo = v; if (nv == 1 || v > vhi) vhi = v
      if (a != "") { na++; if (na == 1 || a < alo) alo = a; if (na == 1 || a > ahi) ahi = a
                     if (na == 1 || f < flo) flo = f; if (na == 1 || f > fhi) fhi = f; if (a <= 128) aok++ } }
    /^cut: / {
      for (i = 1; i <= NF; i++) if ($i == "taken") c = $(i + 1) + 0
      nc++; if (nc == 1 || c < clo) clo = c; if (nc == 1 || c > chi) chi = c }
    /^video on the card: / {
      cov = $0; sub(/^.*powered \(/, "", cov); sub(/ %.*$/, "", cov)
      line = $0 }
    END {
      printf "startup %s (%d boot%s%s)\n", range(ns, slo, shi, "s", 1), ns, ns == 1 ? "" : "s",
             nopic ? sprintf(", %d without a picture", nopic) : ""
      printf "startup_ok %d %d\n", sok, ns + nopic
      printf "video %s (%d boundar%s)\n", range(nv, vlo, vhi, "ms", 0), nv, nv == 1 ? "y" : "ies"
      printf "video_ok %d %d\n", (nv && vhi <= 33) ? nv : 0, nv
      printf "sound %s", range(na, alo, ahi, "ms", 0)
      if (na) printf " (%s AAC frames missing)", flo == fhi ? flo : flo "-" fhi
      printf "\n"
      printf "sound_ok %d %d\n", aok, na
      printf "cut %s (%d cut%s)\n", range(nc, clo, chi, "s", 3), nc, nc == 1 ? "" : "s"
      printf "cut_ok %d %d\n", (nc && chi <= 0.04) ? nc : 0, nc
      printf "coverage %s %%\n", cov
      printf "coverage_ok %d 1\n", (cov + 0 >= 95)
      printf "line %s\n", line
    }' "$1"
}

columns=()
for scenario in "${SCENARIOS[@]}"; do
  name=$(basename "$scenario" .txt)
  dir="$OUT/$name"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "[coverage] $name: driving $scenario"
  "$BUILD/sim/dashcam-sim" --quiet --scenario "$scenario" --board "$dir/board" >"$dir/summary.txt" 2>&1 || true
  "$BUILD/sim/dashcam-measure" --board "$dir/board" >"$dir/measure.txt" || true
  figures "$dir/measure.txt" >"$dir/figures.txt"
  echo "[coverage] $name: $(sed -n 's/^line //p' "$dir/figures.txt")"
  columns+=("$dir/figures.txt")
done

value() { sed -n "s/^$1 //p" "$2"; }
# met when every column meets it; a column without such a case says nothing.
verdict() {
  local key=$1 met=1 any=0 f ok all
  for f in "${columns[@]}"; do
    read -r ok all <<<"$(value "${key}_ok" "$f")"
    [ "$all" -gt 0 ] || continue
    any=1
    [ "$ok" -eq "$all" ] || met=0
  done
  if [ "$any" -eq 0 ]; then echo "-"; elif [ "$met" -eq 1 ]; then echo "**met**"; else echo "**missed**"; fi
}

TABLE="$OUT/coverage.md"
{
  printf '| figure | goal'
  for scenario in "${SCENARIOS[@]}"; do printf ' | %s' "$(basename "$scenario" .txt)"; done
  printf ' | |\n|---|---'
  for _ in "${SCENARIOS[@]}"; do printf '|---'; done
  printf '|---|\n'
  row() {
    local title=$1 goal=$2 key=$3 f
    printf '| %s | %s' "$title" "$goal"
    for f in "${columns[@]}"; do printf ' | %s' "$(value "$key" "$f")"; done
    printf ' | %s |\n' "$(verdict "$key")"
  }
  row "power on -> first picture in a file, per boot" "<= 5 s" startup
  row "video between consecutive files (gap)" "kept: <= one frame (33 ms)" video
  row "sound between consecutive files (gap)" "none missing (<= one AAC frame, 128 ms)" sound
  row "battery cut -> last picture kept" "kept (<= 0.04 s, as today)" cut
  row "video on the card, of the time powered" ">= 95 %" coverage
} >"$TABLE"
echo
cat "$TABLE"
