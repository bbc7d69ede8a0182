#!/usr/bin/env bash
# The packager's build: Release, with warnings shown but not as errors, without tests and
# benchmarks, installed under /usr, in build-release/; then its Debian package, checked as
# the package test checks it. GoogleTest, Google Benchmark and Qt Test are hidden from
# CMake, so the build proves that it does not need them.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$project_root"

ensure_packages
dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=OFF \
    -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Test=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
QT_QPA_PLATFORM=offscreen packaging/check-package.sh "$dir"
