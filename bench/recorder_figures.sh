#!/usr/bin/env bash
# Whole-recorder figures: the recorder on the simulated board records 1080p30
# for a while at the default bit rate (5 Mbit/s) and at the highest (image
# setting 30, 20 Mbit/s); for each it reports CPU per recorded minute, peak
# memory against the frame pool the design fixes (15 s at the bit rate),
# frames lost (serials capture had to skip), and, as the peer figure, the CPU
# ffmpeg's segment muxer takes to cut the same streams into one-minute MP4
# files (ffmpeg -c copy -f segment).
#
# usage: bench/recorder_figures.sh [--minutes N] [--only 5|20] [--build DIR] [--out DIR] [--load]
#   --minutes N  minutes of recording per run (default 10)
#   --only R     only the run at R Mbit/s (5 or 20)
#   --build DIR  a build of this tree (default build/release, built when missing)
#   --out DIR    where the boards and the table go (default out/figures)
#   --load       run a parallel build of another build directory (-j2) beside
#                the recorder, to see whether frames are lost on a busy machine
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=10
BUILD=build/release
OUT=out/figures
LOAD=0
ONLY=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES="$2"; shift ;;
    --only) ONLY="$2"; shift
      case "$ONLY" in 5|20) ;; *) echo "--only takes 5 or 20" >&2; exit 2 ;; esac ;;
    --build) BUILD="$2"; shift ;;
    --out) OUT="$2"; shift ;;
    --load) LOAD=1 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -x "$BUILD/sim/dashcam-sim" ]; then
  scripts/deps.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDASHCAM_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" >/dev/null
fi
mkdir -p "$OUT"
SUFFIX=""
[ "$LOAD" -eq 0 ] || SUFFIX=-loaded
TABLE="$OUT/figures$SUFFIX.md"
{
  echo "| run | recorded | recorder CPU per recorded minute | peer (ffmpeg segment) CPU per minute | ratio | peak memory (VmHWM) | peak without the camera's frame memory | frame pool | beyond the pool (VmHWM / without) | frames lost |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} >"$TABLE"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

load_pid=""
stop_load() { [ -n "$load_pid" ] && kill -- -"$load_pid" 2>/dev/null || true; }
trap stop_load EXIT

run() {
  local name=$1 setting=$2 kbps=$3
  local dir="$OUT/$name" board="$OUT/$name/board"
  rm -rf "$dir"
  mkdir -p "$dir"
  # The recorder starts recording about 15 s after power on; a minute more
  # leaves the last file complete, closed by the power monitor at "end".
  local end_s=$((MINUTES * 60 + 40))
  cat >"$dir/scenario.txt" <<SCEN
config ImageSetting=$setting
config NormalRecordTime=1
language Eng
gps off
at 0s power on
at ${end_s}s end
SCEN
  if [ "$LOAD" -eq 1 ]; then
    rm -rf "$OUT/load-build"
    setsid bash -c "cmake -S . -B '$OUT/load-build' -G Ninja >/dev/null && while :; do cmake --build '$OUT/load-build' -j2 >/dev/null 2>&1; rm -rf '$OUT/load-build/CMakeFiles/dashcam_core.dir'; done" &
    load_pid=$!
  fi
  echo "[figures] $name: $MINUTES minutes at image setting $setting ($kbps kbit/s)$([ "$LOAD" -eq 1 ] && echo ', with a parallel build beside it')"
  "$BUILD/sim/dashcam-sim" --quiet --verbose --scenario "$dir/scenario.txt" --board "$board" >"$dir/summary.txt" 2>&1 || true
  stop_load
  load_pid=""

  local cpu mem recorded lost
  cpu=$(sed -nE 's/^recorder: ([0-9.]+) CPU-s.*/\1/p' "$dir/summary.txt")
  mem=$(sed -nE 's/^recorder: .*peak memory ([0-9.]+) MB.*/\1/p' "$dir/summary.txt")
  own=$(sed -nE "s/^recorder: .*\(([0-9.]+) MB without the camera's frame memory.*/\1/p" "$dir/summary.txt")
  lost=$(sed -nE 's/.*serials skipped: ([0-9]+) video, ([0-9]+) audio.*/\1+\2/p' "$board/run/recorder.log" | tail -n 1)
  [ -n "$lost" ] || lost="?"
  # Recorded time: the complete recordings' durations.
  local list="$dir/concat.txt"
  : >"$list"
  recorded=0
  for f in "$board"/mnt/mmc/Torvanix/Record/*.mp4; do
    d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" 2>/dev/null || true)
    [ -n "$d" ] || continue
    recorded=$(calc "$recorded + $d")
    echo "file '$(realpath "$f")'" >>"$list"
  done
  # The peer: the same streams cut into one-minute files by ffmpeg.
  ffmpeg -nostdin -v error -f concat -safe 0 -i "$list" -c copy "$dir/stream.mp4"
  mkdir -p "$dir/peer"
  /usr/bin/time -f '%U %S' -o "$dir/peer.time" \
    ffmpeg -nostdin -v error -i "$dir/stream.mp4" -c copy -f segment -segment_time 60 -reset_timestamps 1 \
    "$dir/peer/seg%03d.mp4"
  local peer_cpu
  peer_cpu=$(awk '{print $1 + $2}' "$dir/peer.time")
  rm -f "$dir/stream.mp4"
  local minutes per peer_per ratio pool beyond
  minutes=$(calc "$recorded / 60")
  per=$(printf '%.2f' "$(calc "$cpu / $minutes")")
  peer_per=$(printf '%.2f' "$(calc "$peer_cpu / $minutes")")
  ratio=$(printf '%.2f' "$(calc "$cpu / $peer_cpu")")
  # The frame pool: 15 s at the video and audio bit rates.
  pool=$(printf '%.1f' "$(calc "($kbps * 1000 + 24000) * 15 / 8 / 1048576")")
  beyond=$(printf '%.1f' "$(calc "$mem - $pool")")
  own_beyond=$(printf '%.1f' "$(calc "$own - $pool")")
  printf '| %s | %.1f min | %s CPU-s | %s CPU-s | %sx | %s MB | %s MB | %s MB | %s MB / %s MB | %s |\n' \
    "$name" "$minutes" "$per" "$peer_per" "$ratio" "$mem" "$own" "$pool" "$beyond" "$own_beyond" "$lost" >>"$TABLE"
  echo "[figures] $name: $(tail -n 1 "$TABLE")"
}

[ "$ONLY" = 20 ] || run "1080p30-5mbit$SUFFIX" 0 5000
[ "$ONLY" = 5 ] || run "1080p30-20mbit$SUFFIX" 30 20480
echo
cat "$TABLE"
