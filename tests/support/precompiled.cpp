// The program that compiles the precompiled header of the test programs (tests/CMakeLists.txt) and that of the
// benchmarks (bench/CMakeLists.txt); it is never run.
int main() {
    return 0;
}
