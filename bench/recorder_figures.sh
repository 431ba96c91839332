#!/usr/bin/env bash
# Whole-recorder figures: the recorder on the simulated board records 1080p30
# for a while at the default bit rate (5 Mbit/s) and at the highest (image
# setting 30, 20 Mbit/s); for each it reports CPU per recorded minute, peak
# memory against the frame pool the design fixes (15 s at the bit rate),
# frames lost (serials capture had to skip), and, as the peer figure, the CPU
# ffmpeg's segment muxer takes to cut the same streams into one-minute MP4
# files (ffmpeg -c copy -f segment).
# While the recorder runs it also counts, over a window of the recording,
# the context switches of its threads (all and per thread, from
# /proc/PID/task/*/status) and their CPU, and then, over a shorter window, its
# system calls (strace -f on every thread and what they start; msgsnd is one
# request to the AV server), by kind and by thread: all of them, those
# outside the frame path (the threads but capture and recording, and the
# commands they run), and of those the ones that are not waits (sleeps,
# futex): each per captured frame, at the camera's 30 pictures and 8000/1024
# audio frames a second.
#
# usage: bench/recorder_figures.sh [--minutes N] [--only 5|20] [--build DIR] [--baseline DIR] [--out DIR] [--load]
#   --minutes N     minutes of recording per run (default 10)
#   --only R        only the run at R Mbit/s (5 or 20)
#   --build DIR     a build of this tree (default build/release, built when missing)
#   --baseline DIR  a build of another tree (an earlier commit, say): each run
#                   is repeated with it right after, its rows marked
#                   "baseline", so that both are measured side by side
#   --out DIR       where the boards and the table go (default out/figures)
#   --load          run a parallel build of another build directory (-j2) beside
#                   the recorder, to see whether frames are lost on a busy machine
#   --no-strace     leave out the system-call window
#   --config K=V    one more config.ini line for every run (e.g. RecordSeal=0
#                   to measure without the seals); may be repeated
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=10
BUILD=build/release
OUT=out/figures
LOAD=0
BASELINE=""
ONLY=""
STRACE=1
EXTRA_CONFIG=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES="$2"; shift ;;
    --only) ONLY="$2"; shift
      case "$ONLY" in 5|20) ;; *) echo "--only takes 5 or 20" >&2; exit 2 ;; esac ;;
    --build) BUILD="$2"; shift ;;
    --baseline) BASELINE="$2"; shift
      [ -x "$BASELINE/sim/dashcam-sim" ] || { echo "--baseline: no $BASELINE/sim/dashcam-sim" >&2; exit 2; } ;;
    --out) OUT="$2"; shift ;;
    --load) LOAD=1 ;;
    --no-strace) STRACE=0 ;;
    --config) case "$2" in *=*) ;; *) echo "--config takes KEY=VALUE" >&2; exit 2 ;; esac
      EXTRA_CONFIG+="config $2"$'\n'; shift ;;
    -h|--help) sed -n '2,31p' "$0"; exit 0 ;;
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
  echo "| run | recorded | recorder CPU per recorded minute | peer (ffmpeg segment) CPU per minute | ratio | peak memory (VmHWM) | peak without the camera's frame memory | frame pool | beyond the pool (VmHWM / without) | frames lost | machine load (1-min average, start / end) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
} >"$TABLE"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Frames the camera hands over a second at 1080p30: 30 pictures and an AAC
# frame of 1024 samples at 8000 Hz.
FRAMES_PER_S=$(calc "30 + 8000 / 1024")
THREADS_TABLE="$OUT/threads$SUFFIX.md"
{
  echo "| run | window | context switches per frame | AV-server requests (msgsnd) per frame | asked too early per frame (video / audio, whole run) | system calls per frame: all / outside the frame path / of those not waits | by kind (strace window) |"
  echo "|---|---|---|---|---|---|---|"
} >"$OUT/switches$SUFFIX.md"
: >"$THREADS_TABLE"

# One line per thread of process $1: tid name voluntary nonvoluntary cpu-ticks.
snapshot() {
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    [ -r "$t/status" ] || continue
    awk -v tid="${t##*/}" -v comm="$(tr ' ' '_' <"$t/comm" 2>/dev/null)" \
      '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {printf "%s %s %s %s", tid, comm, v, n}' \
      "$t/status" 2>/dev/null || continue
    # utime and stime: fields 14 and 15 of stat, after the name in brackets.
    sed -E 's/^.*\) //' "$t/stat" 2>/dev/null | awk '{printf " %d\n", $12 + $13}'
  done
}

# Watches the recorder of board $1 while it records; writes into $2.
# $3: the window of the context-switch count, seconds after the recorder's
# start; the system-call window follows it.
watch_recorder() {
  # Runs beside the recorder: nothing here may end the script.
  set +e +o pipefail
  local board=$1 dir=$2 from=$3 len=$4 pid="" i
  for i in $(seq 1 600); do
    pid=$(sed -nE 's/.*boot 1: recorder started \(pid ([0-9]+).*/\1/p' "$board/run/board.log" 2>/dev/null | head -n 1)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || return 0
  sleep "$from"
  snapshot "$pid" >"$dir/threads.0"
  local t0; t0=$(date +%s.%N)
  sleep "$len"
  snapshot "$pid" >"$dir/threads.1"
  calc "$(date +%s.%N) - $t0" >"$dir/window"
  if [ "$STRACE" -eq 1 ]; then
    local args=() t
    for t in /proc/"$pid"/task/*; do args+=(-p "${t##*/}"); done
    local s0; s0=$(date +%s.%N)
    timeout -s INT 20 strace -f -qq -o "$dir/strace.log" "${args[@]}" 2>/dev/null || true
    calc "$(date +%s.%N) - $s0" >"$dir/strace.window"
  fi
}

# The per-thread table of a run and its totals (context switches per frame).
switch_figures() {
  local name=$1 dir=$2
  local window; window=$(cat "$dir/window")
  local frames; frames=$(calc "$window * $FRAMES_PER_S")
  local hz; hz=$(getconf CLK_TCK)
  {
    echo
    echo "#### $name: per thread, over $(printf '%.0f' "$window") s ($(printf '%.0f' "$frames") frames)"
    echo
    echo "| thread | context switches per frame | voluntary / involuntary per second | CPU (% of one core) |"
    echo "|---|---|---|---|"
    awk -v frames="$frames" -v secs="$window" -v hz="$hz" '
      NR == FNR { v0[$1] = $3; n0[$1] = $4; c0[$1] = $5; next }
      ($1 in v0) {
        name = $2; dv = $3 - v0[$1]; dn = $4 - n0[$1]; dc = $5 - c0[$1]
        V[name] += dv; N[name] += dn; C[name] += dc; tv += dv; tn += dn; tc += dc
      }
      END {
        for (k in V) printf "| %s | %.2f | %.1f / %.1f | %.2f |\n", k, (V[k] + N[k]) / frames, V[k] / secs, N[k] / secs, 100 * C[k] / hz / secs | "sort -t\"|\" -k3 -gr"
        close("sort -t\"|\" -k3 -gr")
        printf "| all | %.2f | %.1f / %.1f | %.2f |\n", (tv + tn) / frames, tv / secs, tn / secs, 100 * tc / hz / secs
      }' "$dir/threads.0" "$dir/threads.1"
  } >>"$THREADS_TABLE"
  local all; all=$(awk -v frames="$frames" 'NR == FNR { s0[$1] = $3 + $4; next } ($1 in s0) { t += $3 + $4 - s0[$1] } END { printf "%.2f", t / frames }' "$dir/threads.0" "$dir/threads.1")
  local msgsnd="-" calls="-" split="-"
  if [ -s "$dir/strace.log" ]; then
    local sframes; sframes=$(calc "$(cat "$dir/strace.window") * $FRAMES_PER_S")
    # One line a call ("TID name(...", a call that blocked continues in a
    # "<... name resumed>" line, counted once); the thread's name from the
    # snapshot, any other process (a command run) as "commands".
    awk 'NR == FNR { name[$1] = $2; next }
         $2 ~ /^<\.\.\./ || $2 ~ /^(\+\+\+|---)/ { next }
         { i = index($2, "("); if (i < 2) next
           t = ($1 in name) ? name[$1] : "commands"; print t, substr($2, 1, i - 1) }' \
      "$dir/threads.1" "$dir/strace.log" >"$dir/calls.txt"
    msgsnd=$(awk -v f="$sframes" '$2 == "msgsnd" { n++ } END { printf "%.2f", n / f }' "$dir/calls.txt")
    calls=$(awk -v f="$sframes" '{ n[$2]++ } END { for (k in n) printf "%s %.2f\n", k, n[k] / f }' "$dir/calls.txt" |
      sort -k2 -gr | head -n 10 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }')
    # The frame path: the capture thread (the main thread, "dashcam") and
    # the recording thread. Waits: sleeps and futex (locks, conditions).
    split=$(awk -v f="$sframes" '{ all++ } $1 != "dashcam" && $1 != "recording" { out++
           if ($2 !~ /^(clock_nanosleep|nanosleep|futex|restart_syscall)$/) busy++ }
         END { printf "%.2f / %.2f / %.2f", all / f, out / f, busy / f }' "$dir/calls.txt")
    {
      echo
      echo "#### $name: system calls per frame by thread (outside the frame path: all but dashcam and recording), over $(printf '%.0f' "$(cat "$dir/strace.window")") s"
      echo
      echo "| thread | all | not waits | by kind |"
      echo "|---|---|---|---|"
      awk -v f="$sframes" '{ n[$1]++; kind[$1, $2]++
             if ($2 !~ /^(clock_nanosleep|nanosleep|futex|restart_syscall)$/) b[$1]++ }
           END { for (key in kind) { split(key, p, SUBSEP); list[p[1]] = list[p[1]] sprintf("%s %.2f, ", p[2], kind[key] / f) }
                 for (t in n) { l = list[t]; sub(/, $/, "", l); printf "| %s | %.2f | %.2f | %s |\n", t, n[t] / f, b[t] / f, l } }' \
        "$dir/calls.txt" | sort -t"|" -k3 -gr
    } >>"$THREADS_TABLE"
  fi
  local early
  early=$(sed -nE 's/^capture: ([0-9]+) video frames, ([0-9]+) audio frames;.*asked too early: ([0-9]+) video, ([0-9]+) audio.*/\1 \2 \3 \4/p' \
    "$dir/board/run/recorder.log" | tail -n 1 | awk '{ f = $1 + $2; if (f > 0) printf "%.2f / %.2f", $3 / f, $4 / f }')
  printf '| %s | %.0f s | %s | %s | %s | %s | %s |\n' "$name" "$window" "$all" "${msgsnd:--}" "${early:--}" "$split" "$calls" >>"$OUT/switches$SUFFIX.md"
}

load_pid=""
stop_load() { [ -n "$load_pid" ] && kill -- -"$load_pid" 2>/dev/null || true; }
trap stop_load EXIT

run() {
  local name=$1 setting=$2 kbps=$3 build=${4:-$BUILD}
  local dir="$OUT/$name" board="$OUT/$name/board"
  rm -rf "$dir"
  mkdir -p "$dir"
  # The recorder starts recording about 15 s after power on; a minute more
  # leaves the last file complete, closed by the power monitor at "end".
  local end_s=$((MINUTES * 60 + 40))
  cat >"$dir/scenario.txt" <<SCEN
config ImageSetting=$setting
config NormalRecordTime=1
${EXTRA_CONFIG}language Eng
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
  # The counts start 45 s after power on (recording from about 15 s) and
  # take half the recording; the system calls follow for 20 s.
  local window=$((MINUTES * 30))
  local load0; load0=$(cut -d' ' -f1 /proc/loadavg)
  watch_recorder "$board" "$dir" 45 "$window" &
  local watcher=$!
  "$build/sim/dashcam-sim" --quiet --verbose --scenario "$dir/scenario.txt" --board "$board" >"$dir/summary.txt" 2>&1 || true
  wait "$watcher" || true
  local load1; load1=$(cut -d' ' -f1 /proc/loadavg)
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
  printf '| %s | %.1f min | %s CPU-s | %s CPU-s | %sx | %s MB | %s MB | %s MB | %s MB / %s MB | %s | %s / %s |\n' \
    "$name" "$minutes" "$per" "$peer_per" "$ratio" "$mem" "$own" "$pool" "$beyond" "$own_beyond" "$lost" "$load0" "$load1" >>"$TABLE"
  echo "[figures] $name: $(tail -n 1 "$TABLE")"
  if [ -s "$dir/threads.1" ]; then
    switch_figures "$name" "$dir"
    echo "[figures] $name: $(tail -n 1 "$OUT/switches$SUFFIX.md")"
  fi
}

# With a baseline, each run is followed by the same run of the baseline, so
# that both see the machine as it was then.
both() {
  run "$1" "$2" "$3"
  [ -z "$BASELINE" ] || run "$1-baseline" "$2" "$3" "$BASELINE"
}
[ "$ONLY" = 20 ] || both "1080p30-5mbit$SUFFIX" 0 5000
[ "$ONLY" = 5 ] || both "1080p30-20mbit$SUFFIX" 30 20480
echo
cat "$TABLE"
echo
cat "$OUT/switches$SUFFIX.md"
cat "$THREADS_TABLE"
