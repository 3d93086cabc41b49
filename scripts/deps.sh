#!/usr/bin/env bash
# Installs the Debian packages a make target needs, only when some are missing.
# Usage: scripts/deps.sh [build|package|test|e2e|bench|fuzz|all]...
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libdeflate-dev libisal-dev libzip-dev zlib1g-dev libgtest-dev libgmock-dev
  libbenchmark-dev clang-format)
package=(python3 dpkg-dev binutils rpm gpg apt-utils createrepo-c)
test=(python3 zip unzip openssl curl clang llvm iproute2 procps strace util-linux desktop-file-utils lintian rpmlint cpio)
e2e=(chromium xvfb python3-pil xdg-utils sway xwayland x11-utils)
bench=(wrk nginx lighttpd h2o caddy gnuplot-nox linux-perf)
lint=(clang-tidy)

want=()
[ $# -eq 0 ] && set -- build
for group in "$@"; do
  case "$group" in
    build) want+=("${build[@]}") ;;
    package) want+=("${build[@]}" "${package[@]}") ;;
    test) want+=("${build[@]}" "${package[@]}" "${test[@]}") ;;
    e2e) want+=("${build[@]}" "${package[@]}" "${test[@]}" "${e2e[@]}") ;;
    bench) want+=("${build[@]}" "${package[@]}" "${test[@]}" "${bench[@]}") ;;
    lint) want+=("${build[@]}" "${lint[@]}") ;;
    all) want+=("${build[@]}" "${package[@]}" "${test[@]}" "${e2e[@]}" "${bench[@]}" "${lint[@]}") ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A concurrent apt run holds the lock for a while; wait for it rather than fail.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The benchmarks start nginx, lighttpd, h2o and caddy with configurations of their own, bound to
# 127.0.0.1; the packages' default services (listening on every interface) are not wanted.
for svc in nginx lighttpd h2o caddy; do
  if printf '%s\n' "${missing[@]}" | grep -qx "$svc"; then
    $sudo service "$svc" stop >/dev/null 2>&1 || true
    $sudo update-rc.d "$svc" disable >/dev/null 2>&1 || true
    $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true
  fi
done
