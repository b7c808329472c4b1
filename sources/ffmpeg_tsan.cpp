// FFmpeg is not built with ThreadSanitizer: its reference counts and its codec threads
// synchronise through atomics the sanitizer cannot see, so the memory operations that the
// FFmpeg libraries make themselves are left out of the reports. Every access of our own code
// is still checked. Linked into the executables that decode or encode with FFmpeg.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVA_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOLVA_UNDER_TSAN 1
#endif

#ifdef TOLVA_UNDER_TSAN
// Default visibility: the sanitizer runtime looks it up from its shared library.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libavutil.so\n"
           "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavformat.so\n"
           "called_from_lib:libavfilter.so\n"
           "called_from_lib:libswscale.so\n"
           "called_from_lib:libswresample.so\n"
           // the codec libraries FFmpeg drives, with their own threads
           "called_from_lib:libx264.so\n"
           "called_from_lib:libx265.so\n"
           "called_from_lib:libvpx.so\n"
           "called_from_lib:libaom.so\n"
           "called_from_lib:libSvtAv1Enc.so\n"
           "called_from_lib:librav1e.so\n"
           "called_from_lib:libdav1d.so\n"
           "called_from_lib:libopus.so\n"
           "called_from_lib:libmp3lame.so\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_UNDER_ASAN 1
#endif
#endif

#ifdef TOLVA_UNDER_ASAN
// libx265 3.5 loses memory in every x265_encoder_open, however the encoder is closed (more with
// HDR parameters, which it copies and never frees). Its stacks stop inside the library (no
// frame pointers), so the library itself is named. The leak checker reads this hook.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
// The list of suppressions used would follow the host's last line on standard error.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
