// A program that needs the library installed beside it (`RUNPATH $ORIGIN`), and says which one it got.
#include <cstdio>

extern "C" const char* quorvan_origin_library();

int main() {
    std::fprintf(stderr, "%s\n", quorvan_origin_library());
    return 0;
}
