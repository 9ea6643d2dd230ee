# Sourced by scripts/test and scripts/soak: the run-time options of the sanitizer build's tests.
# Leak detection is on, in the test programs and in the processes they start; undefined behaviour
# ends the process. The suppressions name what the system libraries themselves keep or do.
_sanitizers_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$_sanitizers_top/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$_sanitizers_top/tests/sanitizers/ubsan.supp"
# The labels the sanitizer build runs: every test but the page's (the page runs alone in a browser).
sanitizer_labels="platform|shell|update|integration|window"
