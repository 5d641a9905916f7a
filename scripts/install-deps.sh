#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the app and the tests need; skips apt when all are present.
# With --test it also installs what only the test command needs (clang and libFuzzer); with
# --bench, what only the benchmarks need.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-declarative-dev qt6-httpserver-dev qt6-networkauth-dev qt6-svg-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qml6-module-qtqml
  qcoro-qt6-dev libsecret-1-dev libxcb1-dev libgtest-dev libgmock-dev
  gnome-keyring dbus dbus-x11 libglib2.0-bin xvfb xauth libgl1-mesa-dri trayer xdg-utils
  fonts-material-design-icons-iconfont fonts-noto-color-emoji
  iproute2 nftables libcap2-bin passwd util-linux socat
  # What the README's install and uninstall lines run besides the above.
  desktop-file-utils sudo
)
if [ "${1:-}" = "--test" ]; then
  # strace: scripts/check-owner-folder.sh.
  packages+=(clang-14 libclang-rt-14-dev strace)
fi
# The benchmarks (TOVANI_BUILD_BENCH) and the builders they compare against.
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbenchmark-dev nlohmann-json3-dev)
fi

# One dpkg query for the whole list.
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
