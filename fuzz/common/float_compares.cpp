// GCC's comparison tracing also reports floating-point compares, which clang's libFuzzer
// runtime does not take; they carry nothing its value profile uses, so they are dropped here.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
