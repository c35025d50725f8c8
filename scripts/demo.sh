#!/usr/bin/env bash
# The tools at work on samples this script makes: installs what building needs, builds the
# programs (without the tests), makes an ISO 9660 image and an ext4 image of a few system
# files, converts both, checks and lists their images, and reads a file back through a
# mivexfuse mount and a loop mount of the ext4 one, where FUSE and loop devices can be had.
set -euo pipefail
cd "$(dirname "$0")/.."
PATH=$PATH:/usr/sbin:/sbin

scripts/install-deps.sh --build-only xorriso e2fsprogs fuse3
echo "demo: building the programs into build/"
MKMIVEX_TESTS=OFF scripts/build.sh >/dev/null

sample=$PWD/sample
fuse_dir=$sample/fuse
mount_dir=$sample/mnt
# Whatever a run cut short left mounted goes first, so that rm never reaches into a mount.
unmount_all() {
  if mountpoint -q "$mount_dir" 2>/dev/null; then umount "$mount_dir"; fi
  if mountpoint -q "$fuse_dir" 2>/dev/null; then fusermount3 -u "$fuse_dir"; fi
}
unmount_all
trap unmount_all EXIT
rm -rf "$sample"
mkdir -p "$sample/tree"
cp -r /etc/apt /usr/share/common-licenses "$sample/tree/" 2>/dev/null || true
cp /bin/ls /bin/bash "$sample/tree/"

# xorriso prints its banner whatever it is told: its words are kept for a failure.
echo "demo: making sample/sample.iso (ISO 9660) and sample/sample.ext4 of sample/tree"
xorriso -as mkisofs -quiet -R -J -V MKMIVEX_SAMPLE -o "$sample/sample.iso" "$sample/tree" \
  2>"$sample/xorriso.log" || { cat "$sample/xorriso.log" >&2; exit 1; }
tree_kib=$(du -sk "$sample/tree" | cut -f1)
mkfs.ext4 -q -F -d "$sample/tree" "$sample/sample.ext4" "$((tree_kib * 2 + 4096))k" >/dev/null

for image in sample.iso sample.ext4; do
  echo "demo: build/mkmivex sample/$image sample/$image.mivex"
  build/mkmivex "$sample/$image" "$sample/$image.mivex"
  build/unmivex -t -v "$sample/$image.mivex"
  build/unmivex -l "$sample/$image.mivex" | tee "$sample/$image.mivex.txt"
done

# The mount needs root, /dev/fuse and a free loop device.
why_not=
if [ "$(id -u)" -ne 0 ]; then
  why_not="it needs root"
elif [ ! -c /dev/fuse ]; then
  why_not="there is no /dev/fuse"
elif ! losetup -f >/dev/null 2>&1; then
  why_not="no loop device is free"
fi
if [ -n "$why_not" ]; then
  echo "demo: mounting skipped: $why_not"
else
  mkdir -p "$fuse_dir" "$mount_dir"
  build/mivexfuse "$sample/sample.ext4.mivex" "$fuse_dir"
  mount -o loop,ro "$fuse_dir/image" "$mount_dir"
  cmp "$mount_dir/ls" "$sample/tree/ls"
  echo "demo: ls read back through build/mivexfuse and a loop mount: the same bytes"
  unmount_all
fi
ls -l "$sample"/sample.iso* "$sample"/sample.ext4*
