# Sourced by scripts/test and scripts/soak: the run-time options of the sanitizer build's tests.
# Leak detection is on, in the test programs and in the processes they start; undefined behaviour
# ends the process. The suppressions name what the system libraries themselves keep or do.
_sanitizers_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$_sanitizers_top/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$_sanitizers_top/tests/sanitizers/ubsan.supp"
# The labels the sanitizer build runs: every test but the page's (the page runs alone in a browser).
sanitizer_labels="platform|shell|update|integration|window"

# The ThreadSanitizer build: its labels (no window: GTK and WebKit are not instrumented), and its
# run-time options, with every process writing its reports into one folder ($1).
tsan_labels="platform|shell|update|integration"
tsan_options() {
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$_sanitizers_top/tests/sanitizers/tsan.supp:log_path=$1/tsan"
}
# Tests that hold limits of wall time which the instrumented code, several times slower, can pass
# while the heaviest tests share the machine: the client's stall limits of 300 and 800 ms against
# the in-process server, and the driver's 60 s for an answer while 64 MiB bodies pass through the
# hostile server's cases. They run after the others, one at a time.
tsan_alone='^(HttpClientTest\.(StallLimit.*|RedirectBodyIsLeftBehind)|HostileServer\..*)$'
