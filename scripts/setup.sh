#!/usr/bin/env bash
# Brings a Debian 12 machine to everything Halvorium's build and tests need.
# Idempotent: when every package is present it returns at once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git clang-14 libclang-rt-14-dev lld-14
  clang-format-14 clang-tidy-14
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libargon2-dev argon2 librust-blake3-dev b3sum
  libicu-dev libexpected-dev nlohmann-json3-dev
  libsqlcipher-dev sqlcipher sqlite3
  libcurl4-openssl-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-utils imagemagick fonts-dejavu-core webkit2gtk-driver
  bubblewrap xdg-dbus-proxy
  minisign openssl chromium nodejs python3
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

# The mirror that serves bookworm on this machine: the first URI of a deb822 entry whose suites
# include bookworm, else of a one-line "deb ... bookworm ..." entry.
bookworm_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() { if (deb && suite && uri != "") { print uri; found = 1; exit } }
      /^[[:space:]]*$/ { flush(); deb = 0; suite = 0; uri = ""; next }
      /^[[:space:]]*#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
      tolower($1) == "uris:" { uri = $2 }
      END { if (!found) flush() }' "$f" | head -n 1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           if ($(i + 1) == "bookworm") { print $i; exit }
         }' "$f" | head -n 1 | grep . && return 0
  done
  return 1
}

if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if ! mirror=$(bookworm_mirror); then
    echo "setup: no apt source serves bookworm; cannot add bookworm-backports" >&2
    exit 1
  fi
  $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null <<SRC
Types: deb
URIs: ${mirror}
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
