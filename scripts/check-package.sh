#!/usr/bin/env bash
# The package stage: builds the package twice (the second time from an empty tree) and
# checks that both are the same bytes, lints it, checks its systemd unit, installs it,
# checks the binaries' hardening and shared libraries, runs the installed service as its
# system user and asks it with the installed qmtctl, then purges the package and checks that nothing of it is left. Installing needs root
# (CI runs as root); a trap purges the package whatever fails. A qmt-compute package that
# is installed already is left alone: the stage refuses to run.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "check-package: must run as root" >&2; exit 1; }
if dpkg-query -W qmt-compute >/dev/null 2>&1; then
  echo "check-package: dpkg knows a qmt-compute package here already; not touching it" >&2
  exit 1
fi

deb=$(bash scripts/package.sh | tail -n 1)
work=$(mktemp -d)
chmod 0755 "$work"  # the service's user must reach its socket folder inside
service_pid=

cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  dpkg --purge qmt-compute >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

echo "=== reproducible: a second build from an empty tree"
cp "$deb" "$work/first.deb"
deb=$(bash scripts/package.sh --clean | tail -n 1)
cmp "$work/first.deb" "$deb" || fail "two builds of the package differ"

echo "=== lintian: $deb"
lintian --fail-on error --display-info "$deb"

echo "=== install"
dpkg -i "$deb"
dpkg-query -L qmt-compute >"$work/files"
getent passwd qmt-compute >/dev/null || fail "no system user after install"

[ "$(stat -c %a /etc/default/qmt-compute)" = 600 ] || fail "/etc/default/qmt-compute is not 0600"

echo "=== one version: package, --version texts, manual pages"
version=$(dpkg-query -W -f='${Version}' qmt-compute)
[ "$(/usr/bin/qmt-compute --version)" = "qmt-compute $version" ] || fail "qmt-compute --version"
[ "$(/usr/bin/qmtctl --version)" = "qmtctl $version" ] || fail "qmtctl --version"
for page in /usr/share/man/man8/qmt-compute.8.gz /usr/share/man/man1/qmtctl.1.gz; do
  case "$(zcat "$page" | sed -n 1p)" in
  *"\"qmt-compute $version\""*) ;;
  *) fail "$page: not $version" ;;
  esac
done

echo "=== hardening-check"
# Debian 12's start files carry no CET marking, so no program linked with them can have it;
# the code is built with -fcf-protection all the same.
hardening-check --nocfprotection /usr/bin/qmt-compute /usr/bin/qmtctl
for library in libssl.so.3 libstdc++.so.6; do
  ldd /usr/bin/qmt-compute | grep -q "$library" || fail "qmt-compute does not load $library"
done

unit=$(grep '/qmt-compute\.service$' "$work/files")
echo "=== systemd-analyze verify $unit"
# Unknown or misspelt settings are only warnings to verify; here they fail the stage.
findings=$(systemd-analyze verify "$unit" 2>&1) || fail "verify: $findings"
[ -z "$findings" ] || fail "verify: $findings"
echo "=== systemd-analyze security (at most 2.0)"
systemd-analyze security --offline=true --threshold=20 "$unit" | tail -n 1

echo "=== the installed service, as its system user"
install -d -o qmt-compute -g qmt-compute -m 0700 "$work/run"
mkdir "$work/rules"
socket="$work/run/qmt.sock"
NO_COLOR=1 runuser -u qmt-compute -- /usr/bin/qmt-compute "$socket" nats://127.0.0.1:1 ci \
  "$work/rules" >"$work/log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q 'Unix socket listening at' "$work/log" && break
  sleep 0.1
done
reply=$(/usr/bin/qmtctl -s "$socket" --timeout 10 ping) || fail "qmtctl ping failed: $(cat "$work/log")"
[ "$reply" = '{"status":"ok","service":"qmt-compute"}' ] || fail "unexpected reply: $reply"
/usr/bin/qmtctl -s "$socket" shutdown >/dev/null || fail "qmtctl shutdown failed"
wait "$service_pid" || fail "the service exited with status $?"
service_pid=

echo "=== purge"
dpkg --purge qmt-compute
! dpkg-query -W qmt-compute >/dev/null 2>&1 || fail "the package is still known to dpkg"
left=()
while IFS= read -r path; do
  # Directories such as /usr/bin are shared; those of the package alone must go.
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case "$path" in
    */qmt-compute | */tarrowind | */tarrowind/*) left+=("$path") ;;
    esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/files"
for path in /etc/default/qmt-compute /etc/systemd/system /var/lib/systemd; do
  [ -e "$path" ] || continue
  while IFS= read -r found; do left+=("$found"); done \
    < <(find "$path" -name 'qmt-compute*' 2>/dev/null)
done
getent passwd qmt-compute >/dev/null && left+=("user qmt-compute")
getent group qmt-compute >/dev/null && left+=("group qmt-compute")
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "package stage: installed, served, purged clean"
