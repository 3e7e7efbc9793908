#!/bin/sh
# Installs the Debian packages the build and the tests need, when some are
# missing and we are root; otherwise says what is missing.
set -eu

packages="build-essential cmake ninja-build clang libclang-rt-14-dev googletest libgtest-dev \
libgmock-dev libbenchmark-dev libjansson-dev zlib1g-dev libpoco-dev libexpat1-dev libboost-dev \
libncursesw5-dev libpam0g-dev libssl-dev openssl python3 util-linux pkg-config gnupg \
python3-cryptography"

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
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
