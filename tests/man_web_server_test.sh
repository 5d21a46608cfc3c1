#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# authfile(8)'s section on the web server configures it: the commands as
# rendered, with Apache's <Location> block as scripts/demo writes it and
# serves logins with (its realm the one `authfile realm` prints), restarted
# in a way that needs no systemd. And what the page says of htpasswd -i,
# tried on this machine's htpasswd where there is one.
# With TOOL, as root, the commands are also run as they stand against
# Debian's own Apache configuration, in a private mount and network
# namespace (a copy-on-write /etc, its own /run, /dev and logs): once on a
# running Apache whose workers lack the group, which the page's restart
# must mend, so that curl --digest logs in with the right password alone.
#   man_web_server_test.sh SOURCE_DIR [TOOL]
set -eu
src=$1 tool=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

MANWIDTH=80 LC_ALL=C.UTF-8 man -E UTF-8 -l "$src/man/authfile.8" 2>/dev/null |
  sed -n '/^THE WEB SERVER/,/^[A-Z]/p' | sed 's/^ *//' >"$work/section"
[ -s "$work/section" ] || fail "no section THE WEB SERVER in authfile(8)"
sed -n '/^a2enmod /,/^apachectl /p' "$work/section" >"$work/commands"
[ "$(head -n 1 "$work/commands")" = "a2enmod auth_digest" ] ||
  fail "the section does not begin its commands with a2enmod auth_digest"
[ "$(tail -n 1 "$work/commands")" = "apachectl graceful" ] ||
  fail "the section does not end its commands with apachectl graceful"
! grep -q systemctl "$work/commands" || fail "the commands need systemd"
grep -qx 'adduser www-data shadow' "$work/commands" || fail "no adduser www-data shadow"
ok "authfile(8): a2enmod auth_digest ... apachectl graceful"

# The demo's block, its realm written as the page has the shell put it in.
sed -n '/^<Location/,/^<\/Location>/p' "$src/scripts/demo" | sed 's/^ *//' |
  sed 's/"\$realm"/"$(authfile realm)"/; s|\$USER_FILE|/etc/apache2/digest_auth_passwd|' \
  >"$work/demo-block"
sed -n '/^<Location/,/^<\/Location>/p' "$work/commands" >"$work/page-block"
[ -s "$work/demo-block" ] || fail "no <Location> block in scripts/demo"
diff -u "$work/demo-block" "$work/page-block" || fail "the page's <Location> block is not scripts/demo's"
ok "authfile(8): the <Location> block of scripts/demo"

if command -v htpasswd >/dev/null; then
  MANWIDTH=1000 LC_ALL=C.UTF-8 man -E UTF-8 -l "$src/man/authfile.8" 2>/dev/null |
    grep -q 'htpasswd -i differs here: it keeps all of its input' ||
    fail "authfile(8) does not say that htpasswd -i keeps all of its input"
  printf 'first\nsecond\n' | htpasswd -c -i "$work/htpasswd" user >/dev/null 2>&1
  printf 'first\nsecond' | htpasswd -v -i "$work/htpasswd" user >/dev/null 2>&1 ||
    fail "htpasswd -i did not keep both lines"
  ! printf 'first\n' | htpasswd -v -i "$work/htpasswd" user >/dev/null 2>&1 ||
    fail "htpasswd -i took the first line alone"
  ok "htpasswd -i keeps all of its input, as authfile(8) says"
fi

# ---- the commands run, in a world of their own ---------------------------------
if [ -n "$tool" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v a2enmod >/dev/null || ! command -v curl >/dev/null ||
     ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "skip the commands' run: needs root, apache2, curl, unshare and ip"
  elif ! unshare --mount --net --propagation private true 2>/dev/null; then
    # Root without CAP_SYS_ADMIN (a container, scripts/test's user stage).
    echo "skip the commands' run: no private mount and network namespace here"
  else
    cp "$work/commands" "$work/commands.sh"
    unshare --mount --net --propagation private \
      sh "$src/tests/man_web_server_world.sh" "$work" "$tool" >"$work/world.log" 2>&1 ||
      { cat "$work/world.log"; fail "the page's commands did not give Apache logins"; }
    grep '^ok' "$work/world.log"
  fi
fi
echo "PASS man_web_server"
