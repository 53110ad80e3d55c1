#!/usr/bin/env bash
# Prepare this machine and the project's virtual environments: Debian packages
# for Tcl, TclX, tcllib and Expect, then one venv per CPython >= 3.10 found (through
# pyenv or on PATH), each with the build and test tools and the package
# itself; one venv with the minimum build versions on the oldest CPython; one
# with the modules built under the address and undefined-behaviour
# sanitizers. CPythons that neither pyenv nor PATH has (3.14, 3.15) come from
# a Debian sid chroot (scripts/chroot.sh), made once per machine when a venv
# of it is wanted, and so does the Tcl 9 build job's venv. Safe to run again:
# builds are incremental (build/venv-<name>).
#
#   scripts/setup.sh [name ...]     names from scripts/envs.sh: default 3.10
#                                   3.12 3.13 3.14 3.15 min asan tcl9 ...
#                                   (default: all)
#   VELMOR_WERROR=1                 compile with -Wall -Wextra -Werror
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/envs.sh"
pip_q=(-q --disable-pip-version-check)

need=()
for pkg in tcl-dev tclx8.4 tcllib tcl-expect; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
# Debian's own Python with tkinter is the fallback when the default lacks it.
velmor_default_python >/dev/null || need+=(python3 python3-tk python3-venv python3-dev)
if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

wanted=("$@")
is_wanted() {
    [ ${#wanted[@]} -eq 0 ] && return 0
    local w
    for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
    return 1
}

# The build requirements of pyproject.toml, each ">=" turned into "==": the
# minimum versions the project claims, installed exactly.
minimum_constraints() {
    "$1" - "$here/pyproject.toml" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
requires = re.search(r"^requires\s*=\s*\[(.*?)\]", text, re.S | re.M).group(1)
for req in re.findall(r'"([^"]+)"', requires):
    print(req.replace(">=", "=="))
PY
}

# setup_env phase name venv python.  "prepare": the venv and the build and
# test tools (mostly waiting on the package index, so every venv's runs at
# once); "build": the package itself (compiling, one venv at a time).
setup_env() {
    local phase="$1" name="$2" venv="$3" py="$4"
    # A chroot's venv runs inside it (its python links to the chroot's).
    run() { velmor_exec "$here" "$py" "$@"; }
    local vpy="$venv/bin/python"
    if [ "$phase" = prepare ]; then
        if ! run test -x "$vpy"; then
            run "$(velmor_python_path "$py")" -m venv "$venv"
        fi
        # pip >= 23.1 passes -C settings to the build backend (asked without
        # the index when the venv's own pip is new enough).
        if ! run "$vpy" -c 'import sys, pip; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (23, 1))' 2>/dev/null; then
            run "$vpy" -m pip install "${pip_q[@]}" --upgrade "pip>=23.1" >/dev/null
        fi
        local reqs=(-r "$here/requirements-dev.txt")
        case "$name" in
        default)
            # The format check, clang-tidy and the docs build run on this
            # venv alone.
            reqs+=(-r "$here/requirements-tools.txt")
            ;;
        min)
            minimum_constraints "$vpy" >"$here/build/minimum-constraints.txt"
            reqs+=(-c "$here/build/minimum-constraints.txt")
            ;;
        tcl9)
            # Build-only (scripts/test.sh builds with CMake): the build tools.
            reqs=("$(grep -E '^nanobind' "$here/requirements-dev.txt")" ninja)
            ;;
        esac
        run "$vpy" -m pip install "${pip_q[@]}" "${reqs[@]}"
        return
    fi
    local defines=(-C "build-dir=$here/build/venv-$name")
    [ "${VELMOR_WERROR:-0}" = 1 ] && defines+=(-C cmake.define.VELMOR_WERROR=ON)
    case "$name" in
    default)
        # clang-tidy reads this build's compile commands.
        defines+=(-C cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON)
        ;;
    asan)
        defines+=(-C cmake.define.VELMOR_SANITIZE=ON -C cmake.build-type=RelWithDebInfo)
        ;;
    tcl9)
        return
        ;;
    esac
    run "$vpy" -m pip install "${pip_q[@]}" --no-build-isolation "${defines[@]}" "$here"
}

mkdir -p "$here/build"
found=0
chroot_ready=0
todo=()
while read -r name venv py; do
    is_wanted "$name" || continue
    found=1
    if [ "${py#chroot:}" != "$py" ] && [ $chroot_ready = 0 ]; then
        velmor_make_chroot "$here"
        chroot_ready=1
    fi
    todo+=("$name $venv $py")
done < <(velmor_envs "$here")
# Every venv's tools at once, each logged; then the builds in turn.
pids=()
for entry in "${todo[@]}"; do
    read -r name venv py <<<"$entry"
    setup_env prepare "$name" "$venv" "$py" </dev/null >"$here/build/setup-$name.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!todo[@]}"; do
    read -r name _ <<<"${todo[$i]}"
    if ! wait "${pids[$i]}"; then
        echo "setup.sh: preparing the $name venv failed:" >&2
        tail -30 "$here/build/setup-$name.log" >&2
        failed=1
    fi
done
[ $failed = 0 ] || exit 1
for entry in "${todo[@]}"; do
    read -r name venv py <<<"$entry"
    setup_env build "$name" "$venv" "$py" </dev/null
done
if [ "$found" = 0 ]; then
    echo "setup.sh: no environment named: ${wanted[*]}" >&2
    echo "available: $(velmor_envs "$here" | cut -d' ' -f1 | tr '\n' ' ')" >&2
    exit 2
fi
