# Sourced by the test and fuzz scripts (and by hand before running an instrumented
# build): how AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer report.
# Every report ends the process with a failure; leaks are checked at exit, except
# the third-party ones listed in lsan-suppressions.txt.
sanitizer_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$sanitizer_dir/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset sanitizer_dir
