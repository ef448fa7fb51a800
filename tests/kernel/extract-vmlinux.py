"""Pulls the uncompressed kernel (an ELF file) out of a bzImage compressed with xz, so that
QEMU can boot it directly (PVH entry) and the guest skips its own decompression.

Usage: extract-vmlinux.py VMLINUZ VMLINUX"""
import lzma
import sys

XZ_MAGIC = b"\xfd7zXZ\x00"


def main(vmlinuz, vmlinux):
    with open(vmlinuz, "rb") as f:
        image = f.read()
    at = image.find(XZ_MAGIC)
    while at >= 0:
        try:
            kernel = lzma.LZMADecompressor().decompress(image[at:])
        except lzma.LZMAError:
            kernel = b""
        if kernel.startswith(b"\x7fELF"):
            with open(vmlinux, "wb") as f:
                f.write(kernel)
            return 0
        at = image.find(XZ_MAGIC, at + 1)
    print(f"extract-vmlinux: no xz-compressed ELF kernel in {vmlinuz}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
