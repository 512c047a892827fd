#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only those missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  pocl-opencl-icd ocl-icd-opencl-dev opencl-headers clinfo
  libopenimageio-dev openimageio-tools libopenexr-dev
  slurmctld slurmd slurm-client munge
  libcurl4-openssl-dev libssl-dev zlib1g-dev libxml2-dev
  openssl python3
  libcairo2-dev libfreetype-dev fonts-dejavu-core
  nlohmann-json3-dev
  ffmpeg libavformat-dev libavcodec-dev libswscale-dev libavutil-dev melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  frei0r-plugins-dev
  libeigen3-dev libceres-dev hugin-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
