# Sourced by the scripts that build with CMake and Ninja and run ctest: a run
# in which nothing builds and every test passes prints one line for the tests.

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

# run_ctest VENV BUILD_DIR: runs the tests of BUILD_DIR. When all pass, prints
# ctest's summary on one line; otherwise prints ctest's report without the
# lines of the tests that passed (each failing test with its output) and
# returns ctest's status. Finding no test at all is a failure.
run_ctest() {
    local venv="$1" build="$2" out rc=0
    out="$("$venv/bin/ctest" --test-dir "$build" --output-on-failure --no-tests=error 2>&1)" || rc=$?
    if [ "$rc" = "0" ]; then
        echo "C++ unit tests in $build: $(grep -m1 "tests passed" <<<"$out" || echo "passed")"
        return 0
    fi
    grep -Ev '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' <<<"$out" || true
    return "$rc"
}
