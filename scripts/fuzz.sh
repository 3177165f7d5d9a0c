#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside bytes (tests/fuzz/): builds the libFuzzer programs in build-fuzz
# (Clang 16, AddressSanitizer and UndefinedBehaviorSanitizer) and runs them.
#   scripts/fuzz.sh [options] [target|all] [seconds]     run one target, or all of them, for that long (default 60 s)
#   scripts/fuzz.sh --list                                the targets
#   scripts/fuzz.sh --seeds                               write the seeds from the project's writers into the corpora
#   scripts/fuzz.sh --merge [target|all]                  merge what earlier runs found into the corpora
# Options: -j N runs N targets at once (default 1); --no-merge leaves the corpora alone after a run.
# Each target reads tests/fuzz/corpus/<target>/ with its dictionary tests/fuzz/dict/<target>.dict and writes what it
# finds to build-fuzz/fuzz-work/<target>/, which is merged, minimised, into the corpus at the end; inputs that fail
# land in tests/fuzz/reproducers/<target>/ (commit them, mend, and fuzz_replay_tests replays them from then on).
# Every run keeps its log in build-fuzz/fuzz-work/<target>/fuzz.log and prints its executions and coverage.
set -euo pipefail
source "$(dirname "$0")/common.sh"

FUZZ_DIR="$EK_ROOT/tests/fuzz"
BUILD="$EK_ROOT/build-fuzz"
WORK="$BUILD/fuzz-work"
# Each program may use this much memory; more is a finding (unbounded growth), as is any single allocation beyond it.
RSS_LIMIT_MB="${EK_FUZZ_RSS_LIMIT_MB:-2048}"
# Leaks are left to the memory limit (one that repeats grows a program beyond it) and to fuzz_replay_tests, whose
# leak check sees every corpus input: the per-input check, which caches of Asio and OpenCV trigger on every input,
# would halve the executions.
# Seconds one input may take.
TIMEOUT="${EK_FUZZ_TIMEOUT:-30}"
# Reports name functions and lines.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"

# Largest input per target: the recursive readers (storage files, configuration XML, descriptions) get room for
# documents nested a hundred thousand levels deep.
max_len() {
  case "$1" in
    calibration | config_xml | stream_description) echo 1200000 ;;
    recording) echo 32768 ;;
    converter) echo 262144 ;;
    config_protocol) echo 65536 ;;
    camera_*) echo 131072 ;;
    *) echo 65536 ;;
  esac
}

targets() {
  local source
  for source in "$FUZZ_DIR"/*_fuzz.cpp; do
    source="$(basename "$source")"
    echo "${source%_fuzz.cpp}"
  done
}

build() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    ek_configure build-fuzz -DCMAKE_BUILD_TYPE=Debug "${EK_CLANG[@]}" \
      -DEK_SANITIZE=address,undefined -DEK_FUZZ=ON -DEK_WERROR=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
      -DCMAKE_C_FLAGS_DEBUG="-g1 -O1"
  fi
  ek_build build-fuzz "$@"
}

# Files that fail a reader are written beside each other; a scratch folder on a memory file system spares the disk
# the files the readers open.
scratch() {
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    mktemp -d /dev/shm/ek-fuzz-XXXXXX
  else
    mktemp -d
  fi
}

# merge <target>: the corpus, minimised, with what the runs found.
merge() {
  local target="$1" corpus="$FUZZ_DIR/corpus/$1" found="$WORK/$1/found" merged
  mkdir -p "$corpus" "$found"
  merged="$(mktemp -d "$WORK/$target/merged-XXXXXX")"
  if "$BUILD/bin/fuzz_$target" -merge=1 -detect_leaks=0 -max_len="$(max_len "$target")" -rss_limit_mb="$RSS_LIMIT_MB" \
    -timeout="$TIMEOUT" "$merged" "$corpus" "$found" > "$WORK/$target/merge.log" 2>&1; then
    rm -rf "$corpus"
    mv "$merged" "$corpus"
    rm -rf "$found"
    mkdir -p "$found"
    echo "$target: corpus of $(find "$corpus" -type f | wc -l) inputs ($(du -sh "$corpus" | cut -f1))"
  else
    rm -rf "$merged"
    echo "$target: merge failed, see $WORK/$target/merge.log" >&2
    return 1
  fi
}

# run <target> <seconds> <merge>
run() {
  local target="$1" seconds="$2" merge_after="$3"
  local corpus="$FUZZ_DIR/corpus/$target" found="$WORK/$target/found" crashes="$FUZZ_DIR/reproducers/$target/"
  local log="$WORK/$target/fuzz.log" tmp status=0
  mkdir -p "$corpus" "$found" "$crashes"
  tmp="$(scratch)"
  TMPDIR="$tmp" "$BUILD/bin/fuzz_$target" "$found" "$corpus" -dict="$FUZZ_DIR/dict/$target.dict" \
    -max_len="$(max_len "$target")" -rss_limit_mb="$RSS_LIMIT_MB" -timeout="$TIMEOUT" -max_total_time="$seconds" \
    -artifact_prefix="$crashes" -detect_leaks=0 -print_final_stats=1 > "$log" 2>&1 || status=$?
  rm -rf "$tmp"
  local last executions
  last="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    echo "$target: FAILED after ${executions:-?} executions: $(grep -m1 -E 'ERROR|SUMMARY|Test unit written' "$log" || true)"
    grep -E 'Test unit written to' "$log" | sed "s|^|$target: |" || true
  else
    echo "$target: ${executions:-?} executions; last: ${last:-none}"
  fi
  if [ "$merge_after" = yes ]; then
    merge "$target" || status=1
  fi
  return "$status"
}

jobs=1
merge_after=yes
mode=run
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    --no-merge) merge_after=no; shift ;;
    --merge) mode=merge; shift ;;
    --seeds) mode=seeds; shift ;;
    --list) targets; exit 0 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) positional+=("$1"); shift ;;
  esac
done
which="${positional[0]:-all}"
seconds="${positional[1]:-60}"
if [ "$which" = all ]; then
  selected=($(targets))
else
  [ -f "$FUZZ_DIR/${which}_fuzz.cpp" ] || { echo "No fuzz target '$which' (scripts/fuzz.sh --list)." >&2; exit 2; }
  selected=("$which")
fi

programs=()
for target in "${selected[@]}"; do
  programs+=("fuzz_$target")
done
[ "$mode" = seeds ] && programs+=(fuzz_seeds)
build "${programs[@]}"
mkdir -p "$WORK"

case "$mode" in
  seeds)
    seeds="$(mktemp -d "$WORK/seeds-XXXXXX")"
    "$BUILD/bin/fuzz_seeds" "$seeds" "$EK_ROOT/samples/tarin346.aedat4"
    for target in "${selected[@]}"; do
      mkdir -p "$WORK/$target/found"
      cp "$seeds/$target"/* "$WORK/$target/found/" 2> /dev/null || true
      merge "$target"
    done
    rm -rf "$seeds"
    ;;
  merge)
    for target in "${selected[@]}"; do
      merge "$target"
    done
    ;;
  run)
    failed=0
    running=0
    for target in "${selected[@]}"; do
      if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
      fi
      run "$target" "$seconds" "$merge_after" &
      running=$((running + 1))
    done
    while [ "$running" -gt 0 ]; do
      wait -n || failed=1
      running=$((running - 1))
    done
    exit "$failed"
    ;;
esac
