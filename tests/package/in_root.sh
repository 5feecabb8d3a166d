#!/bin/bash
# Runs inside the throwaway root, in namespaces of its own: installs the package as a user
# would, checks what it left and that its maintainer scripts started the daemon through the
# Debian helpers, then removes and purges it and checks that nothing of it is left.
# usage: in_root.sh DEB VERSION PLACEHOLDER_KIT(0|1)
set -euo pipefail
deb=$1
version=$2
placeholder=$3
calls=/run/systemctl-standin/calls
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
expect_file() { [[ -e $1 ]] || fail "missing after install: $1"; }
expect_line() { # file line
	grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"
}
wait_for() { # seconds command...
	local end=$((SECONDS + $1))
	shift
	until "$@"; do
		((SECONDS < end)) || return 1
		sleep 0.1
	done
}

echo "== dependencies"
# Installed first, before the root looks as if systemd ran, so that only the package's own
# maintainer scripts meet the systemctl stand-in.
apt-get satisfy -y -q --no-install-recommends "$(dpkg-deb -f "$deb" Depends)"
# systemd cannot run in this root: its systemctl is set aside for a stand-in that records the
# calls and runs the unit's ExecStart. /run/systemd/system tells the scripts that systemd runs.
dpkg-divert --quiet --local --rename --divert /bin/systemctl.real --add /bin/systemctl
install -m 755 /root/pkgtest/systemctl_standin.sh /bin/systemctl
mkdir -p /run/systemd/system

# Every trace the package may leave, listed before it comes and compared after purge.
traces() {
	find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
		-o -path /root/pkgtest -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \
		-o -path /var/log/apt \) -prune -o -print | grep -i kelbo | sort || true
}
before=$(traces)

echo "== install"
apt-get install -y -q --no-install-recommends "$deb"
dpkg-query -W -f='${Status}\n' kelbo | grep -qx "install ok installed" || fail "kelbo is not installed"

echo "== the installed tree"
for f in /usr/sbin/kelbosvc /lib/systemd/system/kelbosvc.service /usr/lib/kelbo/kelbo \
	/usr/lib/kelbo/lib/libapp.so /usr/lib/kelbo/lib/libui_engine.so \
	/usr/lib/kelbo/data/assets/ic_power.svg /usr/share/applications/com.kelbo.app.desktop \
	/usr/share/icons/hicolor/scalable/apps/com.kelbo.app.svg /usr/share/doc/kelbo/copyright; do
	expect_file "$f"
done
[[ $(command -v kelbo) == /usr/bin/kelbo && $(readlink -f /usr/bin/kelbo) == /usr/lib/kelbo/kelbo ]] ||
	fail "kelbo on the path is not the launcher: $(command -v kelbo) -> $(readlink -f /usr/bin/kelbo 2>&1)"
expect_line /lib/systemd/system/kelbosvc.service "ExecStart=/usr/sbin/kelbosvc"
expect_line /usr/share/applications/com.kelbo.app.desktop "Exec=/usr/lib/kelbo/kelbo %u"
expect_line /usr/share/applications/com.kelbo.app.desktop "MimeType=x-scheme-handler/kelbo;"
# Every program and library finds what it links in this root alone: the package's dependencies
# and its own lib/ through the run paths.
while IFS= read -r elf; do
	out=$(/lib64/ld-linux-x86-64.so.2 --list "$elf" 2>&1) || fail "$elf does not load: $out"
	if grep -q "not found" <<<"$out"; then fail "$elf: $(grep 'not found' <<<"$out")"; fi
done < <(find /usr/sbin/kelbosvc /usr/lib/kelbo -type f \( -name '*.so' -o -perm -u+x \))
[[ $(/usr/sbin/kelbosvc version) == "kelbosvc $version ("*")" ]] || fail "kelbosvc version: $(/usr/sbin/kelbosvc version 2>&1)"

echo "== enabled and started through the helpers"
[[ $(readlink /etc/systemd/system/multi-user.target.wants/kelbosvc.service) == /lib/systemd/system/kelbosvc.service ]] ||
	fail "the unit is not enabled"
grep -qx -- "--quiet --system start kelbosvc.service" "$calls" || fail "nothing started the unit: $(cat "$calls" 2>&1)"
wait_for 10 grep -q "service starting" /var/log/kelbo/vpn2.log ||
	fail "the daemon did not start: $(cat /var/log/kelbo/vpn2.log /run/systemctl-standin/kelbosvc.service.out 2>&1)"
grep -q "service starting — linux version=$version " /var/log/kelbo/vpn2.log || fail "the log names another version"
if ((placeholder)); then
	# Without a kit the daemon says so and stops; the install still succeeds.
	wait_for 10 test -s /run/systemctl-standin/kelbosvc.service.status || fail "the daemon did not stop"
	grep -q "this build carries no connection kit" /var/log/kelbo/vpn2.log || fail "no word of the missing kit"
	[[ $(cat /run/systemctl-standin/kelbosvc.service.status) == 1 ]] ||
		fail "the daemon ended with $(cat /run/systemctl-standin/kelbosvc.service.status), not its refusal"
else
	wait_for 10 test -S /run/kelbo/vpn2.sock || fail "the daemon serves no socket"
	systemctl is-active kelbosvc.service || fail "the daemon is not running"
fi
stat -c '%a' /var/lib/kelbo | grep -qx 700 || fail "the state folder is not private"

echo "== remove"
apt-get remove -y -q kelbo
grep -qx -- "stop kelbosvc.service" "$calls" || fail "removal did not stop the unit: $(cat "$calls")"
systemctl is-active kelbosvc.service && fail "the daemon still runs after removal"
if ((!placeholder)); then
	# Stopped by SIGTERM, it lifts what it set up and ends on its own.
	[[ $(cat /run/systemctl-standin/kelbosvc.service.status 2>&1) == 0 ]] ||
		fail "the daemon did not end cleanly: $(cat /run/systemctl-standin/kelbosvc.service.status 2>&1)"
fi
for f in /usr/sbin/kelbosvc /usr/lib/kelbo /usr/bin/kelbo /lib/systemd/system/kelbosvc.service; do
	[[ ! -e $f ]] || fail "left after removal: $f"
done

echo "== purge"
apt-get purge -y -q kelbo
if dpkg-query -W -f='${Status}' kelbo 2>/dev/null | grep -qE ' (installed|config-files|unpacked|half-installed|half-configured)$'; then
	fail "dpkg still holds kelbo: $(dpkg-query -W -f='${Status}' kelbo)"
fi
after=$(traces)
if [[ $before != "$after" ]]; then
	fail "left after purge:"$'\n'"$(comm -13 <(echo "$before") <(echo "$after"))"
fi

echo "systemctl calls:"
sed 's/^/  /' "$calls"
if ((failures)); then
	echo "$failures check(s) failed" >&2
	exit 1
fi
echo "the package installs, starts and is removed cleanly"
