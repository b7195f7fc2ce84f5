#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (all, or those whose program name
# contains the first argument): the C++ programs, then the Python scripts of bench/python
# against the package that setup.sh installed (with the peers of requirements-dev.txt). Not part of
# the test run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh dev
source scripts/env.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCHMARKS=ON > /dev/null
cmake --build build/bench -j "$(nproc)"
for program in build/bench/bench/*_bench; do
  case "$(basename "$program")" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$program")"
  case "$(basename "$program")" in
    # Windows need a display: an X server of their own.
    window_bench) xvfb-run --auto-servernum --server-args="-screen 0 1600x1000x24" "$program" --benchmark_counters_tabular=true ;;
    *) "$program" --benchmark_counters_tabular=true ;;
  esac
done
for script in bench/python/*.py; do
  case "$(basename "$script" .py)" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$script")"
  # Speed figures without the validation layer (it costs several per cent of them).
  env -u VK_LOADER_LAYERS_ENABLE -u VK_LAYER_ENABLES .venv/bin/python "$script"
done
