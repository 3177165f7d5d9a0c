// The file that compiles a precompiled header (ek_precompiled_headers in EkCompilerOptions.cmake): that of the test
// programs, of the benchmarks and of the modules. Nothing runs it.
int main() {
    return 0;
}
