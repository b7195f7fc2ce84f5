#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 or 13 machine (run as root),
# creates the Python virtual environment in .venv, installs the pinned Python packages and
# builds and installs the project's Python package (the extension modules, with their run-time
# needs and the usd and denoise extras of pyproject.toml) into it.
#
#     bash scripts/setup.sh         what scripts/run.sh needs (requirements.txt)
#     bash scripts/setup.sh dev     also the test and benchmark tools (requirements-dev.txt)
#
# Safe to run again: every step checks what is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

debian_major="$(cut -d. -f1 /etc/debian_version)"

apt_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libbenchmark-dev
  libvulkan-dev vulkan-validationlayers vulkan-tools glslc spirv-tools
  libspirv-cross-c-shared-dev
  libglfw3-dev libimgui-dev libx11-dev
  xvfb xauth xdotool  # the window tests: an X server per test, input injected into it
  rapidjson-dev libstb-dev zlib1g-dev assimp-testmodels
  libjpeg62-turbo-dev libpng-dev libopenexr-dev  # the JPEG, PNG and OpenEXR decoders
  libtinyexr-dev  # the peer of the EXR decoding benchmark only; the engine never includes it
  libtinygltf-dev libtinyobjloader-dev librapidxml-dev libtbb-dev
  libopenh264-dev  # the H.264 encoder of the software video-encode session
  nlohmann-json3-dev  # the JSON reader under the glTF parser (header only)
  libmeshoptimizer-dev  # the peer of the mesh-processing benchmarks only; the engine never links it
  libassimp-dev  # the peer of the mesh-file benchmarks only; the engine never links it
  python3-venv
  python3-dev  # embeds CPython in the C++ tests and benchmarks that drive the USD importer
)

missing=()
for p in "${apt_packages[@]}" mesa-vulkan-drivers; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Debian 12's own lavapipe has no ray tracing: take Mesa from the backports suite, whose
# entry is derived from the Debian entry already configured on the machine.
backports_ok=1
if [ "$debian_major" = "12" ]; then
  if ! dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q bpo; then
    backports_ok=0
  fi
fi

if [ ${#missing[@]} -gt 0 ] || [ "$backports_ok" = 0 ]; then
  if [ "$debian_major" = "12" ]; then
    list=/etc/apt/sources.list.d/project-backports.sources
    if [ ! -f "$list" ]; then
      src=""
      for f in /etc/apt/sources.list.d/*.sources; do
        if grep -qE '^Suites:.*bookworm( |$)' "$f"; then src="$f"; break; fi
      done
      if [ -n "$src" ]; then
        awk 'BEGIN{RS="";FS="\n"} /Suites:[^\n]*bookworm( |\n|$)/ && !/security/ {
               for(i=1;i<=NF;i++){ if($i ~ /^Suites:/) print "Suites: bookworm-backports"; else print $i }
               print ""; exit }' "$src" > "$list"
      elif [ -f /etc/apt/sources.list ]; then
        line="$(grep -E '^deb .* bookworm( |$)' /etc/apt/sources.list | grep -v security | head -n1 || true)"
        [ -n "$line" ] && echo "$line" | sed -E 's/ bookworm( |$)/ bookworm-backports\1/' > /etc/apt/sources.list.d/project-backports.list
      fi
    fi
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${apt_packages[@]}"
  if [ "$debian_major" = "12" ]; then
    apt-get install -y -qq --no-install-recommends -t bookworm-backports mesa-vulkan-drivers
  else
    apt-get install -y -qq --no-install-recommends mesa-vulkan-drivers
  fi
fi

# Python virtual environment with pinned packages.
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
# A requirements file is installed again only when it (or a file it names) changed since its last
# install.
install_requirements() {
  local stamp="$venv/.$1.installed"
  if ! cat "$root/$1" "$root/examples/requirements.txt" | cmp -s - "$stamp" 2>/dev/null; then
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r "$root/$1"
    cat "$root/$1" "$root/examples/requirements.txt" > "$stamp"
  fi
}
install_requirements requirements.txt
if [ "${1:-}" = dev ]; then
  install_requirements requirements-dev.txt
fi

# The project's own package: builds the extension modules (incrementally, in build/python) with
# the pinned build tools of the environment and installs them into it, with the dependencies and
# extras pyproject.toml declares.
"$venv/bin/python" -m pip install -q --no-build-isolation "$root[usd,denoise]"
