# The five runner programs of the stack, by role: the one place their names are
# written. The suite launches them by these names, the probe build copies its
# recording probe under them, and the emulated card builds its runners as them.
# C++ code reads them from the generated header "zelk/runner_names.h" (target
# zelk_runner_names).
set(ZELK_HOST_EXCHANGE_RUNNER zelk-host-e2e)
set(ZELK_GRAPH_RUNNER zelk-hardware-e2e)
set(ZELK_RANDOMIZED_RUNNER zelk-randomized-e2e)
set(ZELK_GEMM_RUNNER zelk-gemm-e2e)
set(ZELK_ATTENTION_RUNNER zelk-attention-f16-e2e)
set(ZELK_RUNNER_NAMES
    ${ZELK_HOST_EXCHANGE_RUNNER} ${ZELK_GRAPH_RUNNER} ${ZELK_RANDOMIZED_RUNNER} ${ZELK_GEMM_RUNNER}
    ${ZELK_ATTENTION_RUNNER})

set(ZELK_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated-include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/runner_names.h.in ${ZELK_GENERATED_INCLUDE_DIR}/zelk/runner_names.h @ONLY)
add_library(zelk_runner_names INTERFACE)
target_include_directories(zelk_runner_names INTERFACE ${ZELK_GENERATED_INCLUDE_DIR})
