# Environment shared by the test, run and benchmark commands (sourced, not run).
# GPU work runs on Mesa's lavapipe with the Vulkan validation layer on.
export VK_LOADER_LAYERS_ENABLE="${VK_LOADER_LAYERS_ENABLE:-*validation*}"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/tmp/qel-runtime}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
