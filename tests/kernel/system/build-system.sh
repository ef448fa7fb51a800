#!/usr/bin/env bash
# Builds the booted system's root file system from Debian 12's own packages, as debootstrap
# installs them from the mirror that apt uses here: a minimal Debian with systemd as PID 1,
# udev, dbus (the system's and each user's), logind (through libpam-systemd), agetty and
# login, getfacl, and the libraries the bridge's package depends on, so that `dpkg -i` of the
# package needs nothing else. Two users: `owner`, whom the checks' overlay logs in on tty1
# (seat0), and `visitor`, whom the checks log in for a while.
# The tree is packed as CACHE/root.cpio for the kernel to unpack; a cache that this script
# built for the same package list is left as it is.
# Usage: build-system.sh CACHE_DIR PACKAGE.deb
set -euo pipefail
cache=${1:?usage: build-system.sh CACHE_DIR PACKAGE.deb}
deb=${2:?usage: build-system.sh CACHE_DIR PACKAGE.deb}

# A package that apt can install for NAME: NAME itself, or the first that provides it.
real_package() {
    if [[ "$(apt-cache policy "$1" | awk '/Candidate:/ {print $2}')" != "(none)" ]]; then
        echo "$1"
    else
        apt-cache showpkg "$1" | awk '/^Reverse Provides:/ {getline; print $1; exit}'
    fi
}
# The package's dependencies (the first of each set of alternatives).
depends=()
for name in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g'); do
    depends+=("$(real_package "$name")")
done
# dbus-user-session: each user's D-Bus, which libpam-systemd recommends and desktops install,
# and through which the package's scripts reach the users' managers.
packages=(systemd systemd-sysv udev dbus dbus-user-session libpam-systemd acl kmod "${depends[@]}")
# The cache is made anew when this script or the package list changes.
want="$(sha256sum <"$0" | cut -c1-16) ${packages[*]}"
[[ -f "$cache/complete" && "$(cat "$cache/complete")" == "$want" ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
    echo "build-system: debootstrap needs root" >&2
    exit 1
fi

# The mirror of Debian 12's main component among apt's sources.
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 'Codename: bookworm' \
             'Origin: Debian' 'Component: main' 2>/dev/null | head -n 1)
if [[ -z "$mirror" ]]; then
    echo "build-system: apt knows no source of Debian 12 (bookworm) main" >&2
    exit 1
fi

root="$cache/root"
rm -rf "$cache/complete" "$cache/root.cpio" "$root"
mkdir -p "$cache"
echo "system: debootstrap bookworm with ${packages[*]}" >&2
debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bookworm "$root" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log" >&2; exit 1; }

chroot "$root" useradd --create-home --uid 1000 --shell /bin/bash owner
chroot "$root" useradd --create-home --uid 1001 --shell /bin/bash visitor
echo korvel-guest >"$root/etc/hostname"

# What a guest that runs from memory does not need.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* "$root"/usr/share/{doc,man,info,locale}/*
(cd "$root" && find . | cpio -o -H newc --quiet) >"$cache/root.cpio"
echo "$want" >"$cache/complete"
