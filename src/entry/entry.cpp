// The programs' entry point: the whole run is main_program (main.h), which the
// core library of each build holds.
#include "main.h"

int main(int argc, char** argv) {
    return main_program(argc, argv);
}
