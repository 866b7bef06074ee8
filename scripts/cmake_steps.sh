# Sourced by the scripts that build with CMake and Ninja, so that a run with
# nothing to build prints nothing.

# ninja_build VENV BUILD_DIR MESSAGE [TARGET...]: builds the targets (all when
# none are given) with the tools of VENV, printing MESSAGE first. Prints
# nothing when ninja has nothing to do.
ninja_build() {
    local venv="$1" build="$2" message="$3" plan
    shift 3
    # A dry run that fails leaves no plan: the build below then shows why.
    plan="$("$venv/bin/ninja" -C "$build" -n "$@" 2>/dev/null)" || plan=""
    if grep -qxF "ninja: no work to do." <<<"$plan"; then
        return 0
    fi
    echo "$message"
    if [ "$#" -gt 0 ]; then
        "$venv/bin/cmake" --build "$build" --target "$@"
    else
        "$venv/bin/cmake" --build "$build"
    fi
}
