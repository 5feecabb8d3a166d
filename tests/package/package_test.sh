#!/bin/bash
# The Debian package as a user gets it: built by cpack from this build tree, checked by
# lintian, then installed, started, removed and purged in a throwaway Debian root made for the
# test. Needs root and the Debian mirror (the base root and downloaded packages are cached).
# usage: package_test.sh BUILD_DIR WORK_DIR VERSION PLACEHOLDER_KIT(0|1)
set -euo pipefail
build=$1
work=$2
version=$3
placeholder=$4
here="$(cd "$(dirname "$0")" && pwd)"
suite=bookworm
mirror=${KELBO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${KELBO_TEST_ROOT_CACHE:-/var/cache/kelbo-tests}

root="$work/root"
cleanup() {
	# Whatever is still mounted under the root goes before the root does.
	if [[ -d $root ]]; then
		findmnt -rn -o TARGET | grep -F "$root" | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
		rm -rf --one-file-system "$root"
	fi
}
trap cleanup EXIT
cleanup
mkdir -p "$work"

echo "== cpack"
rm -rf "$work/out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log"; exit 1; }
deb="$work/out/kelbo_${version}_amd64.deb"
[[ -f $deb ]] || { echo "cpack wrote no $deb:"; ls "$work/out"; exit 1; }

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error --tag-display-limit 0 "$deb" >/dev/null 2>&1 || { echo "lintian finds errors"; exit 1; }

echo "== control"
control() { dpkg-deb -f "$deb" "$1"; }
recommends=$(control Recommends)
for font in fonts-noto-core fonts-noto-cjk; do
	[[ ", $recommends," == *", $font,"* ]] || { echo "Recommends lacks $font: $recommends"; exit 1; }
done
said=$(control Description | grep -c "placeholder connection kit" || true)
if ((placeholder && !said)) || ((!placeholder && said)); then
	echo "the description is wrong about the kit (placeholder=$placeholder):"
	control Description
	exit 1
fi

echo "== throwaway root"
mkdir -p "$cache/archives"
base="$cache/$suite-minbase.tar"
(
	# One test at a time makes the cached base root; the others wait for it.
	flock 9
	# A month-old base is made anew, so that the install upgrades little of it.
	find "$base" -mtime +30 -delete 2>/dev/null || true
	if [[ ! -f $base ]]; then
		tmp="$cache/$suite-minbase.tmp"
		rm -rf "$tmp"
		debootstrap --variant=minbase "$suite" "$tmp" "$mirror" >"$work/debootstrap.log" 2>&1 ||
			{ cat "$work/debootstrap.log"; exit 1; }
		tar -C "$tmp" -cf "$base.part" . && mv "$base.part" "$base"
		rm -rf "$tmp"
	fi
) 9>"$cache/lock"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
SOURCES
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/root/pkgtest"
cp "$deb" "$here/in_root.sh" "$here/systemctl_standin.sh" "$root/root/pkgtest/"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
mount -t proc proc "$root/proc"
chroot "$root" apt-get update -q >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; exit 1; }
# What the package needs is fetched now, with the network; the install runs without it.
chroot "$root" apt-get install -y -q --no-install-recommends --download-only \
	"/root/pkgtest/$(basename "$deb")" >"$work/apt-download.log" 2>&1 || { cat "$work/apt-download.log"; exit 1; }
umount "$root/proc"

echo "== install, start, remove, purge"
# Own network, mount, PID, UTS and IPC namespaces: a daemon started by the install touches
# nothing of the host's.
unshare --net --mount --pid --fork --uts --ipc --propagation private -- bash -euc '
	root=$1
	ip link set lo up
	mount -t proc proc "$root/proc"
	mount --rbind /dev "$root/dev"
	mount -t tmpfs tmpfs "$root/run"
	mount -t tmpfs tmpfs "$root/tmp"
	exec chroot "$root" /usr/bin/env -i HOME=/root DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 \
		PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		/root/pkgtest/in_root.sh "/root/pkgtest/$2" "$3" "$4"
' _ "$root" "$(basename "$deb")" "$version" "$placeholder"
