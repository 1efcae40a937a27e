// Sanitizer defaults of every program of the AddressSanitizer build: the
// tests, vms_host and the programs the tests start. Options given in
// ASAN_OPTIONS, LSAN_OPTIONS or UBSAN_OPTIONS are read after these and win
// for the options they name.
//
// intercept_tls_get_addr=0: the runtime of GCC 12 (and of clang 14) takes a
// thread's dynamic TLS block whose address modulo 4096 is 16 for a block
// that carries the header of glibc 2.19's allocator, reads the two words
// before it as the block's start and size, and LeakSanitizer's tracer then
// dies with signal 11 scanning that range when the program exits ("Tracer
// caught signal 11", "LeakSanitizer has encountered a fatal error"). Dynamic
// TLS blocks are those of libraries loaded with dlopen(): the plugin
// libraries, which have thread-local variables. Where the blocks fall depends
// on the environment's size and the paths of the run, so the crash came and
// went with the clone's path. With the interceptor off, LeakSanitizer does
// not scan those blocks: memory reachable only from a plugin's thread-local
// variable would be reported as leaked. The plugins' one such variable is
// the AMQP client's per-thread log line, freed when its thread ends.
//
// abort_on_error=1, detect_leaks=1, halt_on_error=1, print_stacktrace=1: a
// finding ends the test with a stack, whether ctest, scripts/test.sh or a
// developer runs the program.

#define VELTRONA_SANITIZER_DEFAULTS extern "C" __attribute__((visibility("default"), used))

VELTRONA_SANITIZER_DEFAULTS const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0:detect_leaks=1:abort_on_error=1";
}

VELTRONA_SANITIZER_DEFAULTS const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
