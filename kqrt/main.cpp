// kqrt: runs the program image embedded in its own executable.
#include "kqrt/entry.h"

int main(int argc, char** argv) { return kqrt::run_entry(argc, argv); }
