/*
 * Hands the command line to workerMain and returns its exit code.
 */
#include "protocol.h"

int main(int argc, char ** argv) { return vocrit_worker::workerMain(argc, argv); }
