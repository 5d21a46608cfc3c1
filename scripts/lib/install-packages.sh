# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts in scripts/: installs the Debian packages they need.
#
#   install_packages PACKAGE...   installs those not installed yet
#   apt_get ARGS...               apt-get ARGS, waiting for the package locks
#   apr_runtime RELEASE [ARCH]    the names of APR's runtime packages in that
#                                 Debian release (for ARCH: name:ARCH)
#
# Another package manager (unattended-upgrades, a second script, a person's
# apt) may hold the dpkg or apt lists lock for a while: apt_get waits for it,
# for AUTHFILE_APT_LOCK_WAIT seconds at most (default 600), rather than fail
# at once. apt-get's own DPkg::Lock::Timeout covers the dpkg lock only, not
# the lists lock of apt-get update nor the download lock, so a failure that
# names a lock is tried again until then.

AUTHFILE_APT_LOCK_WAIT=${AUTHFILE_APT_LOCK_WAIT:-600}

apt_get() {
  local deadline=$((SECONDS + AUTHFILE_APT_LOCK_WAIT)) err rc
  err=$(mktemp)
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$AUTHFILE_APT_LOCK_WAIT" "$@" \
      2>"$err" || rc=$?
    if [ $rc -ne 0 ] && [ $SECONDS -lt $deadline ] &&
      grep -qE '^E: (Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock)' "$err"; then
      echo "== $(grep -m1 -oE 'Could not get lock [^ ]*( It is held by process [0-9]+)?' "$err" || echo 'a package lock is held'); waiting" >&2
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return $rc
  done
}

install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian 13 renamed APR's runtime libraries for 64-bit time (the t64
# transition): libapr1t64 and libaprutil1t64, on every architecture. Debian
# 12 has libapr1 and libaprutil1; the release is the machine's own
# (VERSION_CODENAME in /etc/os-release) or the chroot's a script makes.
apr_runtime() {
  local release=$1 arch=${2:+:$2} t64=t64
  [ "$release" != bookworm ] || t64=
  echo "libapr1$t64$arch libaprutil1$t64$arch"
}
