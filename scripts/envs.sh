# Sourced by setup.sh and test.sh: the project's virtual environments.
source "$(dirname "${BASH_SOURCE[0]}")/chroot.sh"
#
# velmor_envs prints one line per environment, "name venv python":
#   default   .venv         the default python3 (Debian's with tkinter as fallback);
#                           .venv-3.N instead when .venv is a link to a shared venv
#   3.N       .venv-3.N     every other CPython >= 3.10 that pyenv (or PATH) has,
#                           but the oldest
#   min       .venv-min     the oldest CPython, with the minimum build versions (its
#                           only venv, unless it is the default one)
#   asan      .venv-asan    the default python3, modules built with the sanitizers
#   3.14 3.15 .venv-3.N     when neither pyenv nor PATH has them: Debian's own, in
#                           the sid chroot of chroot.sh (python "chroot:/usr/bin/...")
#   tcl9      .venv-tcl9    the chroot's python3.14, for the build-only Tcl 9 job
# Only interpreters with tkinter, venv and ensurepip count. A python named
# "chroot:PATH" runs inside the chroot: use velmor_exec to run anything of
# its venv.

velmor_usable_python() {
    "$1" -c "import sys, tkinter, venv, ensurepip; sys.exit(sys.version_info < (3, 10))" \
        >/dev/null 2>&1
}

velmor_default_python() {
    local py
    for py in python3 /usr/bin/python3; do
        if command -v "$py" >/dev/null 2>&1 && velmor_usable_python "$py"; then
            command -v "$py"
            return 0
        fi
    done
    return 1
}

# "minor path" for every usable CPython >= 3.10, newest patch release per
# minor version, oldest minor first.
velmor_all_pythons() {
    local v py minor
    {
        if command -v pyenv >/dev/null 2>&1; then
            for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.[0-9]+\.[0-9]+$'); do
                py="$(pyenv prefix "$v" 2>/dev/null)/bin/python3"
                [ -x "$py" ] && echo "$v $py"
            done
        fi
        for minor in 10 11 12 13 14 15; do
            py="$(command -v "python3.$minor" 2>/dev/null || true)"
            # pyenv shims answer for versions that are not active: skip them.
            case "$py" in "" | */shims/*) continue ;; esac
            echo "3.$minor.0 $py"
        done
    } | sort -t. -k1,1n -k2,2n -k3,3nr -u | while read -r v py; do
        velmor_usable_python "$py" || continue
        echo "${v%.*} $py"
    done | awk '!seen[$1]++'
}

velmor_envs() {
    local here="$1" default dminor minor py oldest="" have=()
    default="$(velmor_default_python || true)"
    if [ -n "$default" ]; then
        dminor="$("$default" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
        # A .venv that links elsewhere is shared with other work trees: the
        # tests install the package, so they get a venv of their own.
        if [ -L "$here/.venv" ]; then
            echo "default $here/.venv-$dminor $default"
        else
            echo "default $here/.venv $default"
        fi
    fi
    while read -r minor py; do
        [ -n "$minor" ] || continue
        have+=("$minor")
        [ "$minor" = "${dminor:-}" ] && { [ -n "$oldest" ] || oldest=default; continue; }
        # The oldest CPython is tested once, with the minimum build versions
        # (the "min" venv below), unless the default venv already tests it.
        [ -n "$oldest" ] || { oldest="$py"; continue; }
        echo "$minor $here/.venv-$minor $py"
    done < <(velmor_all_pythons)
    if velmor_chroot_enabled; then
        # The newest CPythons from the chroot, where this machine has none.
        for minor in 3.14 3.15; do
            case " ${have[*]} ${dminor:-} " in *" $minor "*) continue ;; esac
            echo "$minor $here/.venv-$minor chroot:/usr/bin/python$minor"
        done
    fi
    [ -n "$oldest" ] && [ "$oldest" != default ] || oldest="$default"
    [ -n "$oldest" ] && echo "min $here/.venv-min $oldest"
    [ -n "$default" ] && echo "asan $here/.venv-asan $default"
    velmor_chroot_enabled && echo "tcl9 $here/.venv-tcl9 chroot:/usr/bin/python3.14"
    return 0
}

# velmor_exec here python command...: run the command where the python
# lives: on this machine, or inside the chroot for a "chroot:" one.
velmor_exec() {
    local here="$1" py="$2"
    shift 2
    case "$py" in
    chroot:*) velmor_in_chroot "$here" "$@" ;;
    *) "$@" ;;
    esac
}

# The interpreter's path where velmor_exec runs it.
velmor_python_path() { echo "${1#chroot:}"; }
