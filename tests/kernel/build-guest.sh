#!/usr/bin/env bash
# Builds the guest's fixed parts from Debian's own packages into a cache folder: the kernel
# as a plain vmlinux (QEMU boots it directly, skipping the decompression), the HID and USB
# gadget modules in load order, static busybox, and udevadm with its libraries. Nothing is
# installed on the host. A cache that is complete is left as it is.
# Usage: build-guest.sh CACHE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:?usage: build-guest.sh CACHE_DIR}
[[ -f "$cache/complete" ]] && exit 0

# Modules the two wallets need; their dependencies come from depmod.
modules=(uhid hid-generic usbhid dummy_hcd usb_f_hid)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"
rm -rf "$cache"/{complete,vmlinux,modules,busybox,udev}

# Each step is tried once more after refreshing the package lists, which may be missing or old.
with_fresh_lists() { "$@" || { apt-get update -qq && "$@"; }; }
download() {
    # apt's download sandbox user cannot write to a root-owned temporary folder.
    (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "$@" >/dev/null)
}
kernel_package() {
    kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [[ -n "$kernel_pkg" ]]
}

with_fresh_lists kernel_package || { echo "build-guest: no linux-image package found" >&2; exit 1; }
echo "guest: $kernel_pkg, busybox-static, kmod, udev" >&2
# udevadm and its libraries come from the packages too, so the host needs none of them.
with_fresh_lists download "$kernel_pkg" busybox-static kmod libkmod2 udev libacl1 libblkid1 libcap2 libselinux1 libpcre2-8-0 libzstd1 liblzma5 libssl3
root="$work/root"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$root"; done
export LD_LIBRARY_PATH="$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu"

release=$(basename "$root"/lib/modules/*)
/usr/bin/python3 "$here/extract-vmlinux.py" "$root/boot/vmlinuz-$release" "$cache/vmlinux"

# The package ships no modules.dep: make it, then list each wanted module after its dependencies.
# kmod picks its command from the name it is called by.
ln -s "$root/bin/kmod" "$work/depmod"
"$work/depmod" -b "$root" "$release"
mkdir -p "$cache/modules"
/usr/bin/python3 - "$root/lib/modules/$release" "$cache/modules" "${modules[@]}" <<'EOF'
import os, shutil, sys
tree, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
deps = {}
with open(os.path.join(tree, "modules.dep")) as f:
    for line in f:
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
by_name = {os.path.basename(p)[:-3].replace("_", "-"): p for p in deps}
order = []
def add(path):
    if path in order:
        return
    for d in reversed(deps[path]):  # modules.dep lists the deepest dependency last
        add(d)
    order.append(path)
for name in wanted:
    add(by_name[name.replace("_", "-")])
with open(os.path.join(out, "load.list"), "w") as f:
    for path in order:
        shutil.copy(os.path.join(tree, path), out)
        f.write(os.path.basename(path) + "\n")
EOF

cp "$root/bin/busybox" "$cache/busybox"

# udevadm and the libraries it loads, at the paths the guest's loader looks in.
mkdir -p "$cache/udev/bin"
cp "$root/bin/udevadm" "$cache/udev/bin/"
"$here/copy-libs.sh" --from "$root" "$cache/udev" "$root/bin/udevadm"

echo "$kernel_pkg" >"$cache/complete"
