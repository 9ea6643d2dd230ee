# Every file of src/ is Brotli-compressed at build time into a generated C++ table keyed by "/path".
file(GLOB_RECURSE VELKOR_ASSET_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
add_executable(velkor-pack-assets platform/webview/tools/pack_assets_main.cpp)
target_link_libraries(velkor-pack-assets PRIVATE PkgConfig::BROTLI)
set(VELKOR_ASSET_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${VELKOR_ASSET_SOURCES}
  COMMAND velkor-pack-assets ${CMAKE_CURRENT_SOURCE_DIR}/src ${VELKOR_ASSET_SOURCES} ${VELKOR_ASSET_FILES}
  DEPENDS velkor-pack-assets ${VELKOR_ASSET_FILES}
  COMMENT "Packing embedded assets")
