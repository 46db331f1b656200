# Views of a cycle profile: the Chrome trace export and the SVG heatmap. They
# need only the report's model types, not its reader.
zelk_library(zelk_profile_views
  SOURCES src/trace_export.cc src/trace_json.cc src/heatmap_svg.cc src/heatmap_viridis.cc
  PUBLIC_DEPS zelk_exchange
  PRIVATE_DEPS fmt::fmt)

zelk_test(zelk_profile_views_tests
  SOURCES tests/trace_export_test.cc tests/heatmap_svg_test.cc
  DEPS zelk_profile_views zelk_exchange zelk_text_testing fmt::fmt)
