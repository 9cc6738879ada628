#!/usr/bin/env bash
# Brings a Debian 12 machine to everything Halvorium's build and tests need.
# Idempotent: when every package is present it returns at once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libargon2-dev argon2 librust-blake3-dev b3sum
  libicu-dev libexpected-dev nlohmann-json3-dev
  libsqlcipher-dev sqlcipher sqlite3
  libcurl4-openssl-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-utils imagemagick fonts-dejavu-core webkit2gtk-driver
  minisign openssl chromium nodejs
)
# Packages taken from bookworm-backports rather than bookworm.
BACKPORTS=(libsqlcipher-dev sqlcipher libsqlcipher1)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sqlcipher_ok=0
if dpkg-query -W -f='${Version}' libsqlcipher-dev 2>/dev/null | grep -q '^4\.6\.1'; then sqlcipher_ok=1; fi

if [ ${#missing[@]} -eq 0 ] && [ $sqlcipher_ok -eq 1 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
bp=()
for p in "${BACKPORTS[@]}"; do bp+=("$p/bookworm-backports"); done
$SUDO apt-get install -y -qq --no-install-recommends "${bp[@]}"
rest=()
for p in "${missing[@]}"; do
  case " ${BACKPORTS[*]} " in *" $p "*) ;; *) rest+=("$p") ;; esac
done
if [ ${#rest[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${rest[@]}"
fi
