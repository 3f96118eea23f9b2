#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three times: a
# normal build, a build under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# build under ThreadSanitizer (about 15 minutes in all on two cores). Exits non-zero
# when anything fails.
#
# Z3GW_BUILD_DIR (default build), Z3GW_SANITIZE_DIR (default build-sanitize) and
# Z3GW_TSAN_DIR (default build-tsan) choose the build directories; Z3GW_TSAN=0 leaves the
# ThreadSanitizer run out; Z3GW_SLOW_TESTS=1 adds the three-minute silent-coprocessor
# process test to the normal run; Z3GW_BENCH_SHORT=0 leaves out the short end-to-end
# benchmark run after the normal build's tests; JOBS the parallelism (default: the number
# of cores).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

jobs=${JOBS:-$(nproc)}
build_dir=${Z3GW_BUILD_DIR:-build}
sanitize_dir=${Z3GW_SANITIZE_DIR:-build-sanitize}
tsan_dir=${Z3GW_TSAN_DIR:-build-tsan}
failed=()

# The silent-coprocessor test waits out the real three-minute silence before the link
# probe; the probe itself is proven on driven time in every build, so the process test
# runs only when asked for (Z3GW_SLOW_TESTS=1), in the normal build.
slow_process_tests='GatewayFaults.SilentCoprocessorGetsTheLinkProbe'
normal_exclude=$slow_process_tests
[[ ${Z3GW_SLOW_TESTS:-0} != 0 ]] && normal_exclude=''

# run_suite DIR EXCLUDE CMAKE-ARGS...: configure, build everything, run every test once
# but those matching EXCLUDE (a ctest -E pattern; empty: none). Module tests run on
# driven time with the simulated coprocessor in process, so a failure is a fault to look
# at, never a rerun.
run_suite() {
  local dir=$1 exclude=$2
  shift 2
  echo "=== ${dir}: configure, build, test"
  cmake -S . -B "$dir" -G Ninja "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300 ${exclude:+-E "$exclude"})
}

start=$SECONDS
# Line tables only (-g1): full debug information costs a third of the compile time.
if run_suite "$build_dir" "$normal_exclude" -DZ3GW_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"; then
  # The end-to-end benchmark in its short form (about a minute): a change that breaks the
  # benchmark shows at once. Its figures are printed, not judged (this machine is shared);
  # it fails only when the benchmark cannot run. It takes the port lock itself.
  if [[ ${Z3GW_BENCH_SHORT:-1} != 0 ]]; then
    echo "=== ${build_dir}: e2e_bench --short"
    "$build_dir/bench/e2e/e2e_bench" --short || failed+=("e2e_bench --short")
  fi
else
  failed+=("$build_dir")
fi

# Leaks, overflows and undefined behaviour end the test that meets them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# -O1 is what the sanitizers are tuned for; with -O2 -g they compile three times slower.
run_suite "$sanitize_dir" "$slow_process_tests" -DZ3GW_SANITIZE=ON -DZ3GW_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" || failed+=("$sanitize_dir")

# A race ends the process that meets it. The tests also start z3gwd, the simulator and
# the consoles as child processes, and not every test reads their exit status: so the
# reports are written to files, printed here, and any report fails the run.
if [[ ${Z3GW_TSAN:-1} != 0 ]]; then
  tsan_reports="$tsan_dir/tsan-reports"
  [[ $tsan_reports == /* ]] || tsan_reports="$PWD/$tsan_reports"
  rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:log_path=$tsan_reports/report"
  run_suite "$tsan_dir" "$slow_process_tests" -DZ3GW_TSAN=ON -DZ3GW_SANITIZE=OFF -DZ3GW_BENCH=OFF -DZ3GW_FUZZ=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" ||
    failed+=("$tsan_dir")
  reports=("$tsan_reports"/report.*)
  if [[ -e ${reports[0]} ]]; then
    echo "=== ThreadSanitizer reports (${#reports[@]}):"
    cat "${reports[@]}"
    failed+=("$tsan_dir (reports in $tsan_reports)")
  fi
fi

echo "=== $((SECONDS - start)) s"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
