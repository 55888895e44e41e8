#include "console/run.h"

int main(int argc, char** argv) { return RunSpinchk(argc, argv); }
