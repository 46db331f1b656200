// hardware_e2e: hands the scenario registry and the command line to the harness.
#include "registry.h"
#include "zelk/harness/harness.h"

int main(int argc, char** argv) { return zelk_harness::run_harness(zelk_runtime::scenario_registry(), argc, argv); }
