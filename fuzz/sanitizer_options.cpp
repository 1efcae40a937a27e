// Sanitizer defaults of the fuzz targets; ASAN_OPTIONS and UBSAN_OPTIONS in
// the environment override them.
//
// The quarantine of freed memory is kept small: with the default 256 MB every
// execution touches fresh pages, which slows the targets by a factor of about
// three, while a use-after-free within one execution is still caught.
//
// Undefined behaviour stops the run like any other finding. The suppressions
// file lists what the Debian RapidJSON headers do on their own.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1:suppressions=" VELTRONA_UBSAN_SUPPRESSIONS;
}
