#!/usr/bin/env bash
# Set up (scripts/setup.sh), then run every check and fail if any fails:
#   format      clang-format --dry-run -Werror over src/ext; ruff check and
#               ruff format --check over the Python; codespell
#   tidy        clang-tidy over src/ext (.clang-tidy), with the default venv's
#               compile commands
#   <python>    the whole suite on each venv of scripts/envs.sh (default, 3.12,
#               ..., 3.14, 3.15, and min: the oldest CPython, 3.10, with the
#               minimum build versions): two xdist workers, random order
#               with a fixed seed per venv, hypothesis' large "ci" budget on
#               default and its small "quick" one on the others; all
#               built with -Wall -Wextra -Werror; 3.14 and 3.15 in the Debian
#               sid chroot unless pyenv has them
#   asan        the suite and the demo with the modules built under the address
#               and undefined-behaviour sanitizers; any report fails the job
#   typecheck   the stubs against the built modules, mypy --strict on examples
#   docs        the documentation site (scripts/docs: Sphinx, warnings as errors)
#   tcl9        build only: the extension modules against Tcl 9's headers and
#               stub library (in the chroot), -Wall -Wextra -Werror
#
#   bash scripts/test.sh [pytest args]     every job; arguments go to each pytest run
#   VELMOR_ONLY="3.12 format" bash scripts/test.sh    only the jobs named
#   VELMOR_SEED=N        one random-order seed for every suite run
#   VELMOR_MEMORY_CAP_MB=N   address-space cap of every process of a suite run
#                        (default 4096; 0 for none; the asan job has none), so
#                        a runaway test fails instead of exhausting the machine
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source "$here/scripts/envs.sh"
export VELMOR_WERROR=1

read -r -a only <<<"${VELMOR_ONLY:-}"
selected() {
    [ ${#only[@]} -eq 0 ] && return 0
    local o
    for o in "${only[@]}"; do [ "$o" = "$1" ] && return 0; done
    return 1
}

envs="$(velmor_envs "$here")"
venv_of() { awk -v n="$1" '$1 == n { print $2 }' <<<"$envs"; }
python_of() { awk -v n="$1" '$1 == n { print $3 }' <<<"$envs"; }

# Set up only what the selected jobs use.
setup_names=()
while read -r name _; do
    if selected "$name" || { [ "$name" = default ] && { selected format || selected tidy || selected typecheck || selected docs; }; }; then
        setup_names+=("$name")
    fi
done <<<"$envs"
if [ ${#setup_names[@]} -eq 0 ] && ! selected format && ! selected tidy && ! selected typecheck && ! selected docs; then
    echo "test.sh: no job named: ${only[*]}" >&2
    echo "jobs: format tidy $(cut -d' ' -f1 <<<"$envs" | tr '\n' ' ')typecheck docs" >&2
    exit 2
fi
if ! bash "$here/scripts/setup.sh" "${setup_names[@]}"; then
    echo "test.sh: setup failed" >&2
    exit 1
fi

results=()
status=0
record() { # name rc seconds
    local verdict=passed
    [ "$2" = 0 ] || { verdict="FAILED (exit $2)"; status=1; }
    results+=("$(printf '%-10s %-18s %5ss' "$1" "$verdict" "$3")")
}
banner() { printf '\n==== %s\n' "$*"; }

seed_for() {
    if [ -n "${VELMOR_SEED:-}" ]; then echo "$VELMOR_SEED"; return; fi
    printf '%s' "$1" | cksum | awk '{ print $1 % 100000 }'
}

run_suite() { # name venv python pytest-args...
    local name="$1" venv="$2" py="$3" seed version where=""
    seed="$(seed_for "$name")"
    version="$(velmor_exec "$here" "$py" "$venv/bin/python" -c 'import sys; print(sys.version.split()[0])' </dev/null)"
    [ "${py#chroot:}" = "$py" ] || where=" (Debian sid chroot)"
    banner "[$name] pytest on $version$where, 2 workers, --randomly-seed=$seed"
    # Hypothesis' large budget once, on the default venv; the other venvs
    # and the sanitizer build run every property with a small one: they look
    # for what differs between builds, and CI's time is bounded.
    local profile=quick
    [ "$name" = default ] && profile=ci
    VELMOR_HYPOTHESIS_PROFILE="${VELMOR_HYPOTHESIS_PROFILE:-$profile}" \
        velmor_exec "$here" "$py" "$venv/bin/python" -m pytest -q -p no:cacheprovider -p xdist -n 2 \
        -p randomly --randomly-seed="$seed" "${@:4}" </dev/null
}

# The address-space cap for one suite run's processes (a subshell's ulimit,
# inherited by the workers and by the chroot).
cap_memory() {
    local mb="${VELMOR_MEMORY_CAP_MB:-4096}"
    [ "$mb" -gt 0 ] && ulimit -v $((mb * 1024))
    return 0
}

if selected format; then
    banner "[format] clang-format, ruff check, ruff format, codespell"
    start=$SECONDS
    tools="$(venv_of default)/bin"
    rc=0
    "$tools/clang-format" --dry-run -Werror src/ext/*.cpp src/ext/*.h || rc=1
    "$tools/ruff" check --no-cache . || rc=1
    "$tools/ruff" format --no-cache --check . || rc=1
    "$tools/codespell" src tests scripts bench examples docs README.md DESIGN.md CHANGELOG.md \
        pyproject.toml CMakeLists.txt || rc=1
    [ $rc = 0 ] && echo "format: all files formatted and clean"
    record format $rc $((SECONDS - start))
fi

if selected tidy; then
    banner "[tidy] clang-tidy over src/ext (.clang-tidy: a bugprone and performance subset)"
    start=$SECONDS
    ls src/ext/*.cpp | xargs -P 2 -n 1 "$(venv_of default)/bin/clang-tidy" --quiet \
        -p "$here/build/venv-default"
    rc=$?
    [ $rc = 0 ] && echo "tidy: no finding"
    record tidy $rc $((SECONDS - start))
fi

while read -r name venv py; do
    case "$name" in asan | tcl9) continue ;; esac
    selected "$name" || continue
    start=$SECONDS
    (cap_memory && run_suite "$name" "$venv" "$py" "$@")
    record "$name" $? $((SECONDS - start))
done <<<"$envs"

# One run of the suite and the demo under the sanitizers, reports in $1.
asan_run() {
    local logs="$1" venv="$2"
    shift 2
    rm -rf "$logs" && mkdir -p "$logs"
    # Python itself is not instrumented: the runtime must be loaded first,
    # and libstdc++ with it so that exceptions thrown from the modules
    # reach the runtime's interceptor. Reports go to files (any process,
    # xdist workers and test subprocesses included), so none is missed.
    (
        export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
        export PYTHONMALLOC=malloc
        export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$logs/asan"
        export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
        run_suite asan "$venv" "$(python_of asan)" "$@"
        suite=$?
        banner "[asan] examples/demo.py"
        "$venv/bin/python" examples/demo.py >"$logs/demo.out" 2>&1
        demo=$?
        [ $demo = 0 ] && echo "demo: ran to the end" || cat "$logs/demo.out"
        [ $suite = 0 ] && [ $demo = 0 ]
    )
}

# The sanitizer reports in folder $1, one per line.
sanitizer_reports() {
    find "$1" -name 'asan.*' -o -name 'ubsan.*' | sort
}

# The first $1 lines of each sanitizer report in folder $2.
show_reports() {
    local f
    for f in $(sanitizer_reports "$2"); do
        echo "--- $f"
        head -"$1" "$f"
    done
}

# Whether a run that passed ($1: its status) left reports in folder $2, each
# of them LeakSanitizer failing in its own tracer ("Tracer caught signal"),
# which now and then happens at a process's exit and says nothing about the
# code: no leak, no memory error, no undefined behaviour reported.
only_tracer_failures() {
    local f reports
    reports=$(sanitizer_reports "$2")
    [ "$1" = 0 ] && [ -n "$reports" ] || return 1
    for f in $reports; do
        grep -q "Tracer caught signal" "$f" || return 1
        grep -qE "ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error" "$f" && return 1
    done
    return 0
}

if selected asan && [ -n "$(venv_of asan)" ]; then
    venv="$(venv_of asan)"
    logs="$here/build/sanitizer-logs"
    start=$SECONDS
    asan_run "$logs" "$venv" "$@"
    rc=$?
    if only_tracer_failures $rc "$logs"; then
        # The leak checker did not finish in some process: run it all again
        # so that every process is checked, once.
        banner "[asan] the leak checker's tracer failed; running again"
        show_reports 5 "$logs"
        asan_run "$logs" "$venv" "$@"
        rc=$?
    fi
    reports=$(sanitizer_reports "$logs")
    # Only a second run can pass this here: a first one that did ran again.
    if only_tracer_failures $rc "$logs"; then
        banner "[asan] the leak checker's tracer failed again, in these processes only:"
        show_reports 5 "$logs"
        echo "asan: no sanitizer finding (the tracer's own failure is not one)"
        reports=""
    fi
    if [ -n "$reports" ]; then
        banner "[asan] sanitizer reports"
        show_reports 60 "$logs"
        rc=1
    elif [ $rc = 0 ]; then
        echo "asan: no sanitizer report"
    fi
    record asan $rc $((SECONDS - start))
fi

if selected typecheck; then
    banner "[typecheck] stubtest and mypy --strict"
    start=$SECONDS
    PYTHON="$(venv_of default)/bin/python" bash "$here/scripts/typecheck"
    record typecheck $? $((SECONDS - start))
fi

if selected docs; then
    banner "[docs] Sphinx build into docs/_build/html, warnings as errors"
    start=$SECONDS
    PYTHON="$(venv_of default)/bin/python" bash "$here/scripts/docs"
    record docs $? $((SECONDS - start))
fi

if selected tcl9 && [ -n "$(venv_of tcl9)" ]; then
    venv="$(venv_of tcl9)"
    banner "[tcl9] the extension modules against Tcl 9's headers and stub library, -Werror"
    start=$SECONDS
    velmor_exec "$here" "$(python_of tcl9)" /bin/sh -ec '
        cmake -S . -B build/tcl9 -G Ninja -DCMAKE_MAKE_PROGRAM="$1/bin/ninja" \
            -DPython_EXECUTABLE="$1/bin/python" -DVELMOR_TCL_VERSION=9.0 -DVELMOR_WERROR=ON >/dev/null
        cmake --build build/tcl9
        grep -E "^TCL_(INCLUDE_DIR|STUB_LIBRARY):" build/tcl9/CMakeCache.txt
    ' sh "$venv" </dev/null
    record tcl9 $? $((SECONDS - start))
fi

banner "summary"
printf '%s\n' "${results[@]}"
if [ $status = 0 ]; then echo "ALL CHECKS PASSED"; else echo "SOME CHECKS FAILED"; fi
exit $status
