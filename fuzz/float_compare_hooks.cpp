// GCC reports floating-point comparisons too, through two hooks that libFuzzer
// does not define; it learns nothing from them, so they do nothing.

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
