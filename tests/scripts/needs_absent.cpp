// Needs a library that is not there: Wine's loader gives up its start.
#include <cstdio>

extern "C" __declspec(dllimport) int wine_run_absent_value();

int main() {
    printf("started: %d\n", wine_run_absent_value());
    return 0;
}
