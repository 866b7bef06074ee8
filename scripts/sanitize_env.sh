# Sourced by the sanitizer scripts: the compile flags and the environment
# that runs the uninstrumented interpreter with the sanitizer runtimes.
# GCC's "undefined" group leaves float-cast-overflow out.
SANITIZE_FLAGS="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer -g -ffp-contract=off"
# Leak checking is off: the interpreter keeps its allocations at exit.
sanitized_env() {
    env MDCORE_SANITIZED=1 \
        LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" "$@"
}
