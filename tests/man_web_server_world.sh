#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Inside a private mount and network namespace (man_web_server_test.sh):
# the machine's /etc under a copy-on-write overlay, fresh /run, /var/lock,
# /dev, Apache's logs and pages, so nothing of the machine changes. Factory
# data and /etc/authfile.conf as on a device, the user file made by the
# tool, Debian's Apache started as it comes (its workers without the group
# shadow), then authfile(8)'s commands as the page gives them, and logins
# by curl --digest on 127.0.0.1.
#   man_web_server_world.sh WORK TOOL
set -eu
work=$1 tool=$2
fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

world=$work/world
mkdir "$world"
mount -t tmpfs -o mode=0755 tmpfs "$world"
mkdir "$world/etc-upper" "$world/etc-work" "$world/dev-host" "$world/bin"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$world/etc-upper,workdir=$world/etc-work" /etc
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 1777 /run/lock
if [ -d /var/lock ] && [ ! -L /var/lock ]; then mount -t tmpfs -o mode=1777 tmpfs /var/lock; fi
mkdir -p /var/log/apache2 /var/www/html
mount -t tmpfs -o mode=0750 tmpfs /var/log/apache2
mount -t tmpfs -o mode=0755 tmpfs /var/www/html
mkdir /var/www/html/private
echo 'behind the login' >/var/www/html/private/index.html
# A /dev without the machine's log socket: the library's messages go to
# standard error alone.
mount --rbind /dev "$world/dev-host"
mount -t tmpfs -o mode=0755 tmpfs /dev
for d in null zero full urandom random tty; do
  touch "/dev/$d"
  mount --bind "$world/dev-host/$d" "/dev/$d"
done
mkdir -m 1777 /dev/shm
umount -l "$world/dev-host"
ip link set lo up

printf 'BRAND=Acme\nSERNO=0042\n' >/etc/unitinfo
install -m 0600 /dev/null /etc/authfile.conf
echo 'initial_root_password=first-boot' >/etc/authfile.conf
# init keeps the file when root's shadow entry is locked, as on a build
# machine; the overlay's copy gets a placeholder hash.
sed -i 's/^root:[!*][^:]*:/root:$6$placeholder$placeholder:/' /etc/shadow
gpasswd -d www-data shadow >/dev/null 2>&1 || true
ln -s "$tool" "$world/bin/authfile"
PATH=$world/bin:$PATH
export PATH
authfile init
echo wonderland | authfile set alice

login() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 --digest -u "$1" http://127.0.0.1/private/; }
apachectl start
trap 'apachectl stop >/dev/null 2>&1 || true' EXIT
[ "$(login alice:wonderland)" = 200 ] || fail "Apache as it comes does not serve /private/"

sh -e "$work/commands.sh" || fail "the commands failed"
grep -Eqx "[[:space:]]*AuthName \"$(authfile realm)\"" /etc/apache2/conf-available/authfile.conf ||
  fail "AuthName is not what authfile realm prints: $(grep AuthName /etc/apache2/conf-available/authfile.conf)"
ok "the page's commands: AuthName \"$(authfile realm)\""

# The restart's new workers come up with the group.
for i in $(seq 50); do
  code=$(login alice:wonderland)
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || { tail -n 5 /var/log/apache2/error.log; fail "alice's login gave HTTP $code"; }
[ "$(login root:first-boot)" = 200 ] || fail "root's login failed"
[ "$(login alice:wrong)" = 401 ] || fail "a wrong password was not refused"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1/private/)" = 401 ] ||
  fail "/private/ is served without a login"
ok "after apachectl graceful: alice and root log in, a wrong password and none get 401"
