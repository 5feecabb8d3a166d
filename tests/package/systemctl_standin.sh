#!/bin/sh
# systemctl for a throwaway root without systemd: records every call in $record and runs a
# unit's ExecStart on start and sends it SIGTERM on stop, as systemd would for a simple service.
# Only what the package's maintainer scripts and the Debian helpers ask is answered; what works
# on unit files alone (--root=/ preset, as deb-systemd-helper enables) goes to the real one.
record=/run/systemctl-standin/calls
units=/run/systemctl-standin
mkdir -p "$units"
echo "$*" >>"$record"

case " $* " in
*" --root="*)
	[ -x /bin/systemctl.real ] && exec /bin/systemctl.real "$@"
	;;
esac

action=
unit=
for arg in "$@"; do
	case "$arg" in
	--* | -*) ;;
	*)
		if [ -z "$action" ]; then action=$arg; else unit=$arg; fi
		;;
	esac
done

running() {
	[ -f "$units/$1.pid" ] && kill -0 "$(cat "$units/$1.pid")" 2>/dev/null
}

case "$action" in
daemon-reload) exit 0 ;;
is-enabled)
	if [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ]; then
		echo enabled
		exit 0
	fi
	echo disabled
	exit 1
	;;
is-active)
	running "$unit" && exit 0
	exit 3
	;;
start | restart)
	running "$unit" && kill -TERM "$(cat "$units/$unit.pid")"
	exec_start=$(sed -n 's/^ExecStart=//p' "/lib/systemd/system/$unit")
	rm -f "$units/$unit.status" "$units/$unit.pid"
	# The exit status is kept, so that a test can tell a refusal from a crash.
	setsid sh -c "$exec_start </dev/null >>$units/$unit.out 2>&1 & echo \$! >$units/$unit.pid; \
		wait \$!; echo \$? >$units/$unit.status" </dev/null >/dev/null 2>&1 &
	i=0
	while [ ! -s "$units/$unit.pid" ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	exit 0
	;;
stop)
	if running "$unit"; then
		pid=$(cat "$units/$unit.pid")
		kill -TERM "$pid"
		i=0
		while running "$unit" && [ $i -lt 300 ]; do
			sleep 0.1
			i=$((i + 1))
		done
	fi
	exit 0
	;;
*)
	echo "systemctl stand-in: $* is not answered" >&2
	exit 1
	;;
esac
