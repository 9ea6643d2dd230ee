# Every file of src/ is Brotli-compressed at build time into a generated C++ table keyed by "/path";
# the icons of icons/ get a table of their own (the window icon).
file(GLOB_RECURSE VELKOR_ASSET_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
file(GLOB VELKOR_ICON_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/*.png
     ${CMAKE_CURRENT_SOURCE_DIR}/icons/*.ico)
add_executable(velkor-pack-assets tools/velkor-pack-assets/pack_assets_main.cpp)
target_link_libraries(velkor-pack-assets PRIVATE PkgConfig::BROTLI)
set(VELKOR_ASSET_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_icons.cpp)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp
  COMMAND velkor-pack-assets ${CMAKE_CURRENT_SOURCE_DIR}/src
          ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp ${VELKOR_ASSET_FILES}
  DEPENDS velkor-pack-assets ${VELKOR_ASSET_FILES}
  COMMENT "Packing embedded assets")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_icons.cpp
  COMMAND velkor-pack-assets --table embedded_icons ${CMAKE_CURRENT_SOURCE_DIR}/icons
          ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_icons.cpp ${VELKOR_ICON_FILES}
  DEPENDS velkor-pack-assets ${VELKOR_ICON_FILES}
  COMMENT "Packing icons")
