#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, the kernel modules with their
# dependencies, the C library the binaries need, the init, and the ARM
# binaries of BUILD_DIR (armhf, armel or a vendor build: BUILD_DIR/board/target.sh,
# written by CMake, names the tools and the library folders).
#   board/mkinitrd.sh BUILD_DIR OUT.cpio.gz
# With CAMTOOLS_BOARD_DEB=camtools_VERSION_ARCH.deb, periphtest, devcmd and
# devcmd's names are the package's files (dpkg-deb -x), as an integrator
# puts them on a board; the helpers still come from BUILD_DIR.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"   # depmod
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$2
cache=$here/cache
"$here/fetch.sh"
kver=$(cat "$cache/kernel-version")
kroot=$cache/kernel
target=$build/board/target.sh
[[ -f "$target" ]] || { echo "mkinitrd.sh: $target missing (configure a cross preset)" >&2; exit 1; }
source "$target"   # cross_prefix, libdirs

# Loaded in this order by init (modprobe pulls in what each depends on).
# virtio_blk: the card of the I/O error scenarios (qemu's SD card hides host errors).
# virtio_net: the network device of a line board (its MAC).
modules=(sdhci cqhci sdhci-pci fuse cuse fat vfat nls_cp437 nls_ascii virtio_pci virtio_blk virtio_net)

# build-dir path -> guest path, all required: the scenarios run them.
slots=(
  periphtest/periphtest:/usr/bin/periphtest
  devcmd/devcmd:/usr/bin/devcmd
  tools/cmdserver:/usr/bin/cmdserver
  board/tovio_cuse:/usr/sbin/tovio_cuse
  board/tovio_probe:/usr/bin/tovio_probe
  tools/thread_holder:/usr/bin/board_threads
)

stage=$(mktemp -d "${TMPDIR:-/tmp}/board-initrd.XXXXXX")
trap 'rm -rf "$stage"' EXIT
deb=${CAMTOOLS_BOARD_DEB:-}
if [[ -n "$deb" ]]; then
  [[ -f "$deb" ]] || { echo "mkinitrd.sh: CAMTOOLS_BOARD_DEB=$deb: no such package" >&2; exit 1; }
  pkg=$stage.deb
  trap 'rm -rf "$stage" "$pkg"' EXIT
  dpkg-deb -x "$deb" "$pkg"
  slots=("${slots[@]/#periphtest\/periphtest:/deb:}")
  slots=("${slots[@]/#devcmd\/devcmd:/deb:}")
fi
mkdir -p "$stage"/{bin,sbin,lib,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt,root,etc,scenario}
cp "$cache/busybox-static/bin/busybox" "$stage/bin/busybox"
ln -s busybox "$stage/bin/sh"

# Modules: copy each with what modules.dep says it needs, then index the copy.
moddir=lib/modules/$kver
mkdir -p "$stage/$moddir"
declare -A seen=()
add_module() {
  local name=$1 line path deps d
  line=$(grep -m1 -E "^[^:]*/${name//[-_]/[-_]}\.ko(\.xz)?:" "$kroot/$moddir/modules.dep" || true)
  [[ -n "$line" ]] || { echo "mkinitrd.sh: module $name not in modules.dep" >&2; exit 1; }
  path=${line%%:*}
  deps=${line#*:}
  [[ -n "${seen[$path]:-}" ]] && return 0
  seen[$path]=1
  mkdir -p "$stage/$moddir/$(dirname "$path")"
  cp "$kroot/$moddir/$path" "$stage/$moddir/$path"
  for d in $deps; do add_module "$(basename "${d%.ko*}")"; done
}
for m in "${modules[@]}"; do add_module "$m"; done
cp "$kroot/$moddir"/modules.{order,builtin,builtin.modinfo} "$stage/$moddir/"
depmod -b "$stage" "$kver"
printf '%s\n' "${modules[@]}" > "$stage/etc/modules"

# The binaries and the shared libraries they need (libdirs: target.sh).
# What a camera's firmware carries besides: SQLite (the main application's
# database), which devcmd loads on first use rather than through NEEDED
# (its .note.dlopen names it).
firmware_libs=(libsqlite3.so.0)
add_lib() {
  local lib=$1 for=$2 d
  [[ -e "$stage/lib/$lib" ]] && return 0
  for d in "${libdirs[@]}"; do
    if [[ -e "$d/$lib" ]]; then
      cp -L "$d/$lib" "$stage/lib/$lib"
      add_libs "$stage/lib/$lib"
      return 0
    fi
  done
  echo "mkinitrd.sh: $lib (for $for) not found" >&2
  exit 1
}
add_libs() {
  local lib
  for lib in $("${cross_prefix}readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    add_lib "$lib" "$1"
  done
}
for lib in "${firmware_libs[@]}"; do add_lib "$lib" firmware; done
for s in "${slots[@]}"; do
  src=$build/${s%%:*} dst=$stage/${s#*:}
  if [[ ${s%%:*} == deb ]]; then
    # The package's own bytes: dh_strip has stripped them.
    src=$pkg/${s#*:}
    [[ -f "$src" ]] || { echo "mkinitrd.sh: ${s#*:} not in $deb" >&2; exit 1; }
    cp "$src" "$dst"
  else
    [[ -f "$src" ]] || { echo "mkinitrd.sh: $src missing (cmake --build the build dir)" >&2; exit 1; }
    cp "$src" "$dst"
    "${cross_prefix}strip" "$dst" 2>/dev/null || true
  fi
  add_libs "$dst"
  echo "${s#*:}" >> "$stage/etc/binaries"
done
# The loader the programs name (ld-linux-armhf.so.3, ld-linux.so.3).
interp=$("${cross_prefix}readelf" -l "$stage/usr/bin/periphtest" |
         sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
for d in "${libdirs[@]}"; do
  [[ -e "$d/${interp##*/}" ]] && { mkdir -p "$stage${interp%/*}"; cp -L "$d/${interp##*/}" "$stage$interp"; break; }
done
[[ -n "$interp" && -e "$stage$interp" ]] || { echo "mkinitrd.sh: no loader '$interp' for periphtest" >&2; exit 1; }
# devcmd answers to each command name; the list is the one devcmd's CMake
# reads from commands.def.
if [[ -n "$deb" ]]; then
  # The package's links, as it has them.
  find "$pkg/usr/bin" -maxdepth 1 -type l -lname devcmd -exec cp -P {} "$stage/usr/bin/" \;
else
  names=$build/devcmd/names.txt
  [[ -f "$names" ]] || { echo "mkinitrd.sh: $names missing (configure the build dir)" >&2; exit 1; }
  while read -r n; do [[ -n "$n" ]] && ln -s devcmd "$stage/usr/bin/$n"; done < "$names"
fi
mkdir -p "$stage/velmora" "$stage/home"

cp "$here/init" "$stage/init"
chmod 0755 "$stage/init"
cp "$here/lib.sh" "$stage/etc/board.sh"
# The stand-in command server's replies (cmdserver -T).
cp "$here/../tools/cmdserver-replies.txt" "$stage/etc/cmdserver-replies.txt"

( cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0 ) | gzip -n -6 > "$out.tmp"
mv "$out.tmp" "$out"
