/*
 * Hands the command line to run_bridge and returns its exit status.
 */
#include "app.h"

int main(int argc, char* argv[]) {
    return bridge::run_bridge(argc, argv);
}
