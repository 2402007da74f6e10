// LeakSanitizer settings for the headless shell's tests (read only by a
// sanitizer build). libsoup 3.2 keeps the path it parsed from a request line
// when the request's Content-Length is not a number, 13 bytes for
// "/invoke/echo"; nothing of ours holds it. The stacks are unwound in full
// so the suppression can match inside libsoup, which has no frame pointers.

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __asan_default_options();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:soup_headers_parse_request\n";
}

extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
