#!/bin/sh
# Installs the Debian packages the build and the tests need, when some are
# missing and we are root; otherwise says what is missing.
set -eu

packages="build-essential cmake ninja-build clang libclang-rt-14-dev googletest libgtest-dev \
libgmock-dev libbenchmark-dev libjansson-dev zlib1g-dev libpoco-dev libexpat1-dev libboost-dev \
libncursesw5-dev libpam0g-dev libssl-dev openssl python3 util-linux pkg-config gnupg \
python3-cryptography"
# Test fixtures: servers and tools the tests start on loopback inside their sandbox.
packages="$packages nginx-light tinyproxy dnsmasq-base python3-dnspython bind9-dnsutils unar zip unzip \
samba cifs-utils tmux iproute2 ccache curl e2fsprogs"
# The packet-filter tools, run for real only inside a test's private network namespace.
packages="$packages iptables"
# PAM modules that check users against a file of their own, for the authentication tests.
packages="$packages libpam-wrapper"
# Sample mails of Python's own tests, compared with the antispam mail parser.
packages="$packages libpython3.11-testsuite"
# Peers the benchmarks measure against.
packages="$packages memcached"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Packages such as samba and nginx would start their system services on install;
# the tests start their own instances, so service start-up is refused meanwhile.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing || status=$?
[ "$own_policy" -eq 1 ] && rm -f "$policy"
exit "${status:-0}"
