#!/usr/bin/env bash
# Run by scripts/check-systemd.sh inside the booted Debian 12 container, as a service of its
# systemd: installs the package and checks the unit as an operator would meet it. Writes
# "passed" or the failed check to /root/qmt-check.status, then powers the container off.
# Every wait is bounded.
set -uo pipefail

unit=qmt-compute.service
status_file=/root/qmt-check.status
rules=/etc/tarrowind/yara-rules

finish() {
  echo "$1" >"$status_file"
  systemctl --no-block poweroff
  exit 0
}
fail() {
  echo "FAIL: $*"
  journalctl -b -u "$unit" --no-pager -n 40 -o short-precise
  finish "failed: $*"
}
ok() { echo "ok: $*"; }

# Polls `$@` every 0.1 s for at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
status_text() { systemctl show -p StatusText --value "$unit"; }
main_pid() { systemctl show -p MainPID --value "$unit"; }
ping() { qmtctl --timeout 5 ping; }
# The checks start the unit more often than its start limit allows; an operator does not.
restart() {
  systemctl reset-failed "$unit"
  systemctl restart "$unit"
}
journal_has() { journalctl -b -u "$unit" --no-pager "${@:2}" | grep -qF -- "$1"; }

wait_until 30 systemctl is-active --quiet nats-server.service || fail "nats-server did not start"

dpkg -i /root/qmt-compute.deb || fail "dpkg -i failed"
systemctl is-active --quiet "$unit" || fail "the unit is not active after install"
[ "$(systemctl show -p Type --value "$unit")" = notify ] || fail "the unit is not Type=notify"

# Readiness: `restart` returns once the service said READY=1, which it says only once the
# socket listens. With nats-server stopped in its tracks, the start-up first waits out the
# NATS connection time-out, and the socket must answer at once all the same.
for _ in 1 2 3; do
  restart || fail "restart failed"
  ping >/dev/null || fail "the socket did not answer right after restart returned"
done
ok "active only once the socket answers"
[ "$(status_text)" = "serving; results published to NATS" ] ||
  fail "status with NATS: $(status_text)"
systemctl kill -s SIGSTOP nats-server.service
started=$SECONDS
restart || fail "restart with NATS stopped failed"
waited=$((SECONDS - started))
ping >/dev/null || fail "the socket did not answer after a slow start"
systemctl kill -s SIGCONT nats-server.service
[ "$(status_text)" = "serving; NATS unreachable at start-up, results over IPC only" ] ||
  fail "status without NATS: $(status_text)"
ok "status in both NATS states; the slow start took ${waited} s and answered at once"
restart || fail "restart failed"

# The scanner's warning (no rule files yet) at warning priority, stored without its prefix;
# INFO lines stay out.
wait_until 10 journal_has "YARA scanner initialization failed" -p warning ||
  fail "journalctl -p warning does not show the scanner's WARN"
journal_has "QMT Compute Sidecar starting" -p warning && fail "INFO lines show at -p warning"
journal_has "<4>" -p warning -o cat && fail "the priority prefix was stored with the line"
ok "journalctl -p warning shows the scanner's WARN"

# systemctl reload counts the rule files again; qmtctl's exit status is the reload's.
echo 'rule r { condition: true }' >"$rules/ci.yar"
systemctl reload "$unit" || fail "reload with a rule file failed"
qmtctl scan-file /usr/bin/qmtctl >/dev/null || fail "scan after reload failed: scanning not enabled"
rm "$rules/ci.yar"
systemctl reload "$unit" 2>/dev/null && fail "reload without rule files succeeded"
systemctl is-active --quiet "$unit" || fail "a failed reload stopped the unit"
ok "systemctl reload reloads the rules"

# SIGKILL: restarted after RestartSec.
before=$(main_pid)
systemctl kill -s SIGKILL "$unit"
restarted() { [ "$(main_pid)" != "$before" ] && [ "$(main_pid)" != 0 ] && systemctl is-active --quiet "$unit"; }
wait_until 20 restarted || fail "not restarted after SIGKILL"
systemctl reset-failed "$unit"
wait_until 5 ping || fail "no answer after the restart"
ok "SIGKILL restarts the unit"

# A stop the agent asks for is an orderly one: inactive, not failed, not restarted.
qmtctl shutdown >/dev/null || fail "qmtctl shutdown failed"
stopped() { [ "$(systemctl is-active "$unit")" = inactive ]; }
wait_until 10 stopped || fail "not inactive after a shutdown command: $(systemctl is-active "$unit")"
sleep 3 # past RestartSec: it must stay down
stopped || fail "restarted after a shutdown command"
ok "a shutdown command leaves the unit inactive"

# A socket in a read-only place: exit status 1, restarts, then the start limit: "failed".
mkdir -p /run/systemd/system/$unit.d
printf '[Service]\nEnvironment=QMT_SOCKET=/usr/qmt.sock\n' >/run/systemd/system/$unit.d/ro.conf
systemctl daemon-reload
systemctl reset-failed "$unit"
systemctl start "$unit" 2>/dev/null && fail "start with a read-only socket path succeeded"
is_failed() { systemctl is-failed --quiet "$unit" && journal_has "Start request repeated too quickly"; }
wait_until 40 is_failed || fail "not failed by the start limit: $(systemctl is-active "$unit")"
[ "$(systemctl show -p ExecMainStatus --value "$unit")" = 1 ] || fail "exit status not 1"
journal_has "IPC listener error: Read-only file system" || fail "no listener error in the journal"
ok "a socket path in a read-only place leaves the unit failed"
rm -r /run/systemd/system/$unit.d
systemctl daemon-reload
restart || fail "start after the read-only test failed"

# stop: SIGTERM ends it at once, and that is a clean stop.
started=$(date +%s%N)
timeout 10 systemctl stop "$unit" || fail "stop failed"
took_ms=$((($(date +%s%N) - started) / 1000000))
[ "$took_ms" -lt 2000 ] || fail "stop took ${took_ms} ms"
systemctl is-failed --quiet "$unit" && fail "failed after stop"
ok "systemctl stop took ${took_ms} ms"

finish passed
