// A library that is never beside the program that needs it.
extern "C" __declspec(dllexport) int wine_run_absent_value() { return 7; }
