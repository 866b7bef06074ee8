#!/usr/bin/env bash
# GoogleTest comes from Debian's packages.
set -euo pipefail
if ! [ -f /usr/include/gtest/gtest.h ]; then
    if [ "$(id -u)" = "0" ]; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    else
        sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    fi
fi
