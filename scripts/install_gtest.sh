#!/usr/bin/env bash
# GoogleTest comes from Debian's packages. Another apt or dpkg run (an
# unattended upgrade, a second worktree's set-up) holds the package
# manager's locks for a while: wait for them instead of failing.
set -euo pipefail
[ -f /usr/include/gtest/gtest.h ] && exit 0

SUDO=()
[ "$(id -u)" = "0" ] || SUDO=(sudo)
WAIT_S=600

# Runs apt-get with its arguments; while it fails on a held lock, waits and
# tries again, for up to WAIT_S seconds in all.
apt_get() {
    local deadline=$((SECONDS + WAIT_S)) out rc
    while :; do
        rc=0
        out="$("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$WAIT_S" "$@" 2>&1)" || rc=$?
        if [ "$rc" = "0" ]; then return 0; fi
        if grep -qi "could not get lock\|unable to lock\|unable to acquire" <<<"$out" && [ "$SECONDS" -lt "$deadline" ]; then
            echo "install_gtest: the package manager is busy, waiting for its lock..." >&2
            sleep 5
            continue
        fi
        printf '%s\n' "$out" >&2
        return "$rc"
    done
}

echo "Installing GoogleTest (libgtest-dev) from Debian's packages (about 30 s)..."
apt_get update -qq
apt_get install -y -qq libgtest-dev
