#!/usr/bin/env bash
# Downloads and unpacks the guest's kernel (the package behind
# linux-image-armmp:armhf) and busybox-static:armhf into board/cache.
# Nothing is installed on the host. Idempotent: a finished unpack is kept.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"   # depmod
here=$(cd "$(dirname "$0")" && pwd)
cache=$here/cache
mkdir -p "$cache/deb"

kernel_pkg() {
  apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {sub(/:armhf$/, "", $2); print $2; exit}'
}
kpkg=$(kernel_pkg)
# A machine whose package lists were never fetched (or were cleaned).
if [[ -z "$kpkg" && $(id -u) -eq 0 ]]; then
  apt-get update -qq
  kpkg=$(kernel_pkg)
fi
[[ -n "$kpkg" ]] || { echo "fetch.sh: no kernel behind linux-image-armmp:armhf (apt-get update?)" >&2; exit 1; }

unpack() { # package dest
  local pkg=$1 dest=$2
  [[ -f "$dest/.done" ]] && return 0
  rm -rf "$dest"
  ( cd "$cache/deb" && ls "${pkg}"_*_armhf.deb >/dev/null 2>&1 || "$here/../scripts/deb-download" . "$pkg:armhf" )
  local deb
  deb=$(ls "$cache/deb/${pkg}"_*_armhf.deb | tail -1)
  mkdir -p "$dest"
  dpkg-deb -x "$deb" "$dest"
  touch "$dest/.done"
}

unpack "$kpkg" "$cache/$kpkg"
kver=$(ls "$cache/$kpkg/lib/modules" | head -1)
[[ -f "$cache/$kpkg/lib/modules/$kver/modules.dep" ]] || depmod -b "$cache/$kpkg" "$kver"
unpack busybox-static "$cache/busybox-static"

# Stable names for the rest of the scripts.
ln -sfn "$kpkg" "$cache/kernel"
ln -sfn "$kpkg/boot/vmlinuz-$kver" "$cache/vmlinuz"
echo "$kver" > "$cache/kernel-version"
