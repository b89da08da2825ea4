// A library that a fixture plug-in imports, placed by the tests in the current folder only: the
// plug-in must not load with it.
extern "C" __declspec(dllexport) int plantedDependency(void) { return 1; }
