# Sourced by envs.sh: a Debian sid chroot for the CPythons no pyenv here has
# (3.14, 3.15, with Debian's own tkinter) and for Tcl 9's headers.
#
# The chroot lives outside the checkout, at $VELMOR_CHROOT (default
# /var/lib/velmor/sid-chroot), and is made once per machine with debootstrap
# from the Debian mirror this machine's apt sources name. It is complete when
# its stamp file holds the package list below; a missing or different stamp
# makes setup (re)install. Commands run inside under their own mount
# namespace (unshare -m): the checkout bind-mounted at the same path, /proc
# and /dev, so nothing stays mounted on the host when they end.
#
# VELMOR_CHROOT=off leaves the chroot out: its environments are not listed.

velmor_chroot_root() { echo "${VELMOR_CHROOT:-/var/lib/velmor/sid-chroot}"; }

velmor_chroot_enabled() { [ "${VELMOR_CHROOT:-}" != off ] && [ "$(uname -m)" = x86_64 ]; }

VELMOR_CHROOT_PACKAGES=(
    python3.14 python3.14-dev python3.14-venv python3.14-tk
    python3.15 python3.15-dev python3.15-venv python3.15-tk
    tcl8.6-dev tcl-tclx tcllib tcl9.0-dev g++ cmake ca-certificates
)

# The archive's Release files may be older than their Valid-Until date.
velmor_chroot_apt=(apt-get -q -o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false)

# The Debian mirror this machine's apt uses: the first URI of a "debian"
# archive (not the security one) in deb822 .sources files or in classic
# one-line sources.list entries.
velmor_debian_mirror() {
    local f
    # Under `set -e -o pipefail` (setup.sh) neither a missing sources file
    # nor head closing the pipe early may fail the call: the caller tells an
    # empty answer apart.
    {
        for f in /etc/apt/sources.list.d/*.sources; do
            if [ -f "$f" ]; then
                awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$f"
            fi
        done
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            # deb [options] URI suite components
            if [ -f "$f" ]; then
                awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++; print $i }' "$f"
            fi
        done
    } | grep -E '^(https?|file)://' | grep -v -e security -e updates | grep -E '/debian/?$' | head -1 || true
}

# Run "$@" inside the chroot as root, with a clean environment, the checkout
# $1 bind-mounted at its own path. Extra environment: VELMOR_CHROOT_ENV (an
# array of NAME=value) if set.
velmor_in_chroot() {
    local here="$1" root
    shift
    root="$(velmor_chroot_root)"
    local env_args=(
        HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive
        PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180
    )
    local v
    for v in VELMOR_WERROR VELMOR_HYPOTHESIS_PROFILE VELMOR_SEED CI; do
        [ -n "${!v:-}" ] && env_args+=("$v=${!v}")
    done
    cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    # pip inside trusts what this machine trusts (a proxy's own CA, too).
    local bundle="${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}"
    if [ -f "$bundle" ] && cp -L "$bundle" "$root/etc/velmor-host-ca.crt" 2>/dev/null; then
        env_args+=(PIP_CERT=/etc/velmor-host-ca.crt SSL_CERT_FILE=/etc/velmor-host-ca.crt)
    fi
    # The fresh /tmp first: a checkout under /tmp is bound onto it, not
    # hidden by it.
    unshare -m --propagation private -- /bin/sh -euc '
        root=$1 here=$2; shift 2
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs tmpfs "$root/tmp"
        mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true
        mkdir -p "$root$here"
        mount --bind "$here" "$root$here"
        cd "$root$here"
        exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$here" "$@"
    ' sh "$root" "$here" env -i "${env_args[@]}" "$@"
}

# Make the chroot, or finish it, unless its stamp says it is complete.
velmor_make_chroot() {
    local here="$1" root stamp want mirror start=$SECONDS
    root="$(velmor_chroot_root)"
    stamp="$root/etc/velmor-chroot.stamp"
    want="${VELMOR_CHROOT_PACKAGES[*]}"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    if [ ! -x "$root/usr/bin/apt-get" ] || [ ! -f "$root/etc/velmor-debootstrap.done" ]; then
        mirror="$(velmor_debian_mirror)"
        if [ -z "$mirror" ]; then
            echo "setup.sh: no Debian mirror in /etc/apt/sources*" >&2
            return 1
        fi
        if ! command -v debootstrap >/dev/null 2>&1; then
            DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                debootstrap >/dev/null
        fi
        echo "setup.sh: making the Debian sid chroot $root from $mirror (once per machine)"
        # A half-made tree from an interrupted run is started again; its
        # mounts, if any, were in a namespace of their own and are gone.
        rm -rf --one-file-system "$root"
        mkdir -p "$root"
        unshare -m --propagation private -- \
            debootstrap --variant=minbase sid "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
            echo "setup.sh: debootstrap failed; its log: $root.debootstrap.log" >&2
            tail -20 "$root.debootstrap.log" >&2
            return 1
        }
        : >"$root/etc/velmor-debootstrap.done"
    fi
    echo "setup.sh: installing into the chroot: $want"
    # Nothing in a chroot may start services.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    velmor_in_chroot "$here" "${velmor_chroot_apt[@]}" update >/dev/null &&
        velmor_in_chroot "$here" "${velmor_chroot_apt[@]}" install -y -qq "${VELMOR_CHROOT_PACKAGES[@]}" \
            >"$root.apt.log" 2>&1 || {
        echo "setup.sh: apt-get in the chroot failed; its log: $root.apt.log" >&2
        tail -20 "$root.apt.log" >&2
        return 1
    }
    velmor_in_chroot "$here" apt-get clean
    echo "$want" >"$stamp"
    echo "setup.sh: chroot ready in $((SECONDS - start))s"
}
