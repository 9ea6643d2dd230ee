# Every file of src/ is Brotli-compressed at build time into a generated C++ table keyed by "/path";
# the icons of icons/ get a table of their own (the window icon). The packer runs on the build
# machine: in a cross build it comes from a sub-build with the host's compiler.
file(GLOB_RECURSE VELKOR_ASSET_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
file(GLOB VELKOR_ICON_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/*.png
     ${CMAKE_CURRENT_SOURCE_DIR}/icons/*.ico)
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(_host_tools ${CMAKE_CURRENT_BINARY_DIR}/host-tools)
  set(VELKOR_PACKER ${_host_tools}/velkor-pack-assets)
  ExternalProject_Add(velkor-host-tools
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${_host_tools}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DVELKOR_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${VELKOR_PACKER})
  set(_packer_target velkor-host-tools ${VELKOR_PACKER})
else()
  add_executable(velkor-pack-assets tools/velkor-pack-assets/pack_assets_main.cpp)
  target_link_libraries(velkor-pack-assets PRIVATE PkgConfig::BROTLI)
  set(VELKOR_PACKER velkor-pack-assets)
  set(_packer_target velkor-pack-assets)
endif()
set(VELKOR_ASSET_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_icons.cpp)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp
  COMMAND ${VELKOR_PACKER} ${CMAKE_CURRENT_SOURCE_DIR}/src
          ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp ${VELKOR_ASSET_FILES}
  DEPENDS ${_packer_target} ${VELKOR_ASSET_FILES}
  COMMENT "Packing embedded assets")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_icons.cpp
  COMMAND ${VELKOR_PACKER} --table embedded_icons ${CMAKE_CURRENT_SOURCE_DIR}/icons
          ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_icons.cpp ${VELKOR_ICON_FILES}
  DEPENDS ${_packer_target} ${VELKOR_ICON_FILES}
  COMMENT "Packing icons")
