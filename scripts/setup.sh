#!/bin/bash
# Installs what pdxkeep needs to build and test on a Debian machine:
# the native toolchain, MinGW-w64 for 32-bit Windows, Wine (32-bit) and a
# virtual X server for the dialog tests, a Russian locale for code page 1251,
# pxlib, which the tests use as an independent reader of Paradox tables,
# xxHash's header (the digest of every copied file, used header-only) and
# its xxh128sum program (the tests' independent check of that digest).
# Safe to run again: it installs only what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(cmake ninja-build g++ clang libclang-rt-14-dev
          mingw-w64 g++-mingw-w64-i686 wine wine32:i386 fonts-wine xvfb xauth
          locales pxlib-dev libxxhash-dev xxhash pkg-config imagemagick python3 libgtest-dev x11-utils time)
for p in "${packages[@]}"; do have "$p" || need+=("$p"); done

if [ ${#need[@]} -gt 0 ]; then
    if ! dpkg --print-foreign-architectures | grep -q i386; then
        $SUDO dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf8$'; then
    $SUDO sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
fi
