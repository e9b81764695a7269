/*
 * Hands the arguments to vashel_main and returns its exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) {
    return vashel::vashel_main(argc, argv);
}
