#!/usr/bin/env bash
# Installs everything qzdd needs to build, test and benchmark on Debian 12.
# Idempotent: packages already present are skipped, so it is cheap to run
# before every build.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache
  # libraries qzdd links against
  libcurl4-openssl-dev libssl-dev liblz4-dev zlib1g-dev libxxhash-dev
  # tests, fuzzing and sanitizers
  googletest libgtest-dev clang libclang-rt-14-dev
  # oracles and peers used by tests and benchmarks
  coreutils diffutils openssl xxhash procps dc3dd dcfldd rsync qemu-utils
  parted fdisk gdisk
  # the rescue map's oracle: GNU ddrescue and ddrescuelog read and write mapfiles
  gddrescue
  # the mounted-device tests: a loop device, partitioned and mounted
  util-linux mount e2fsprogs
  # the installation tests: manual pages, the service unit, the package
  man-db groff-base systemd dpkg-dev lintian
  # proxies and TLS servers the network tests start on loopback, and the
  # scanner that lists the protocols and suites qzsd offers
  tinyproxy dante-server microsocks stunnel4 sslscan
  # the raw TCP peer of the remote file service benchmark rows
  netcat-openbsd
  # a FUSE file system whose reads fail in a chosen range: a damaged disk
  # behind qzsd in the remote read tests
  python3-fusepy fuse3
  # an independent LZ4 block decoder and encoder for the image tests, and
  # the lz4 tool the image benchmarks compare with
  python3-lz4 lz4
  # servers of the URL-source tests (HTTP(S), FTP(S), SFTP/SCP)
  nginx-light vsftpd python3-pyftpdlib python3-openssl openssh-server openssh-client
  # image libraries loaded at run time, and the tools that make and check
  # their fixtures
  libewf2 ewf-tools libsmraw1 libvmdk1 libvhdi1 libqcow1
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
