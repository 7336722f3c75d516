// The library a program installs beside itself and finds through `RUNPATH $ORIGIN`.
extern "C" const char* quorvan_origin_library() { return "its own library ran"; }
