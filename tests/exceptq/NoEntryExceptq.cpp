// A library named EXCEPTQ.DLL that lacks the entry point InstallExceptq, for
// the tests: the hook must unload it again.
extern "C" __attribute__((visibility("default"))) int ExceptqVersion() { return 1; }
