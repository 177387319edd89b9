#!/usr/bin/env bash
# The systemd stage: the package under a real systemd. Builds a minimal Debian 12 root file
# system from the machine's own Debian mirror (with systemd and nats-server in it), puts the
# package and scripts/systemd-checks.sh in it, and boots it with systemd-nspawn on a private
# network (loopback only, so everything it needs is in it before the boot). The checks run
# inside as a service of the container's systemd, which powers the container off when they
# are done; their log is printed here. Needs root. A trap stops the container and removes
# the root file system whatever happens. Where the machine cannot boot a container (no
# namespaces, no systemd-nspawn), one line says why and the stage is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "check-systemd: must run as root" >&2; exit 1; }
skip() {
  echo "systemd stage skipped: $*"
  exit 0
}
fail() {
  echo "check-systemd: $*" >&2
  exit 1
}

# The longest the booted container may take, checks included (they need about a minute).
boot_limit=${QMT_SYSTEMD_STAGE_LIMIT:-240}
suite=bookworm

command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
unshare --pid --mount --uts --ipc --net --fork true 2>/dev/null ||
  skip "this machine cannot make the namespaces a container needs"

# The first Debian mirror that apt here uses for the release itself (not its updates or
# security suites), one-line or deb822 form.
debian_mirror() {
  local lists=() sources=()
  [ -e /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list; do [ -e "$f" ] && lists+=("$f"); done
  for f in /etc/apt/sources.list.d/*.sources; do [ -e "$f" ] && sources+=("$f"); done
  {
    [ ${#lists[@]} -eq 0 ] || awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) print $i
      }' "${lists[@]}"
    [ ${#sources[@]} -eq 0 ] || awk -v suite="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; is_deb = 0; has_suite = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && (" " $i " ") ~ / deb /) is_deb = 1
          if ($i ~ /^URIs:/) { split($i, words, /[ \t]+/); uri = words[2] }
          if ($i ~ /^Suites:/ && (" " $i " ") ~ (" " suite " ")) has_suite = 1
        }
        if (is_deb && has_suite && uri != "") print uri
      }' "${sources[@]}"
  } | head -n 1
}
mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian $suite mirror in apt's sources here"

deb=$(bash scripts/package.sh | tail -n 1)
machine=qmt-ci-$$
work=$(mktemp -d /var/tmp/qmt-systemd.XXXXXX)
root="$work/root"
nspawn_pid=

cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true # asks the container to halt
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work" "/run/systemd/nspawn/propagate/$machine"
}
trap cleanup EXIT

echo "=== root file system: Debian $suite from $mirror"
started=$SECONDS
mmdebstrap --quiet --variant=minbase --dpkgopt=force-unsafe-io \
  --include=systemd,systemd-sysv,dbus,adduser,libssl3,nats-server \
  "$suite" "$root" "$mirror"
echo "built in $((SECONDS - started)) s"

# What an installed system has and a bare root file system lacks: localhost by name.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
install -m 0644 "$deb" "$root/root/qmt-compute.deb"
install -m 0755 scripts/systemd-checks.sh "$root/root/systemd-checks.sh"
cat >"$root/etc/systemd/system/qmt-check.service" <<'EOF'
[Unit]
Description=qmt-compute checks under systemd
After=multi-user.target

[Service]
Type=exec
ExecStart=/root/systemd-checks.sh
StandardOutput=journal+console
StandardError=journal+console
EOF
ln -s /etc/systemd/system/qmt-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# Nobody logs in: no getty on the console.
ln -s /dev/null "$root/etc/systemd/system/console-getty.service"

echo "=== boot with systemd-nspawn (at most ${boot_limit} s)"
started=$SECONDS
# No machined or system bus on the host is needed: the container is not registered and
# stays in this script's own control group.
systemd-nspawn --quiet --directory="$root" --machine="$machine" --register=no --keep-unit \
  --private-network --boot --console=read-only >"$work/console.log" 2>&1 &
nspawn_pid=$!
deadline=$((SECONDS + boot_limit))
while kill -0 "$nspawn_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.5; done
if kill -0 "$nspawn_pid" 2>/dev/null; then
  cat "$work/console.log"
  fail "the container did not finish within ${boot_limit} s"
fi
wait "$nspawn_pid" || true
nspawn_pid=
if ! grep -q "running in system mode" "$work/console.log"; then
  skip "systemd-nspawn cannot boot a container here: $(grep -m 1 . "$work/console.log" || echo "no output")"
fi
grep -oE '(ok|FAIL): .*' "$work/console.log" || true
result=$(cat "$root/root/qmt-check.status" 2>/dev/null || echo "no result")
if [ "$result" != passed ]; then
  cat "$work/console.log"
  fail "$result"
fi
echo "systemd stage: every check passed; booted and checked in $((SECONDS - started)) s"
