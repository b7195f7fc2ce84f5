# Environment shared by the test, run and benchmark commands (sourced, not run).
# GPU work runs on Mesa's lavapipe with the Vulkan validation layer on, its synchronization
# checks included (the C++ GPU tests switch those on themselves as well).
export VK_LOADER_LAYERS_ENABLE="${VK_LOADER_LAYERS_ENABLE:-*validation*}"
export VK_LAYER_ENABLES="${VK_LAYER_ENABLES:-VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT}"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/tmp/qel-runtime}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
