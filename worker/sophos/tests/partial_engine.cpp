// An engine library that lacks DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int SaviSomethingElse() { return 0; }
