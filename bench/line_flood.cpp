// Prints N short lines (default 200000) as fast as it can: the child of the
// runner throughput benchmark.

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    for (long i = 0; i < count; ++i) {
        std::printf("Writing at 0x%08lx... (%ld %%)\n", 0x10000 + i * 16, i % 100);
    }
    return 0;
}
