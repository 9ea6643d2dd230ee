# The Windows cross build's dependencies: the static libraries that scripts/windows-deps builds
# (their folders named in VELKOR_WINDOWS_DEPS/deps.cmake), the header-only libraries of this
# machine, and GoogleTest built from its source with the cross compiler. The imported targets carry
# the names the Linux build gets from pkg-config and CMake's own modules.
set(VELKOR_WINDOWS_DEPS "${CMAKE_SOURCE_DIR}/build/windows-deps" CACHE PATH
    "folder of scripts/windows-deps")
if(NOT EXISTS "${VELKOR_WINDOWS_DEPS}/deps.cmake")
  message(FATAL_ERROR "no ${VELKOR_WINDOWS_DEPS}/deps.cmake: run scripts/windows-deps first")
endif()
include("${VELKOR_WINDOWS_DEPS}/deps.cmake")

function(velkor_windows_library target prefix)
  add_library(${target} STATIC IMPORTED GLOBAL)
  list(POP_FRONT ARGN archive)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${prefix}/lib/${archive}"
                        INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
  if(ARGN)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

velkor_windows_library(OpenSSL::Crypto "${VELKOR_DEP_OPENSSL}" libcrypto.a ws2_32 crypt32 advapi32 user32)
velkor_windows_library(OpenSSL::SSL "${VELKOR_DEP_OPENSSL}" libssl.a OpenSSL::Crypto)
velkor_windows_library(PkgConfig::ZSTD "${VELKOR_DEP_LIBZSTD}" libzstd.a)
velkor_windows_library(PkgConfig::IDN2 "${VELKOR_DEP_LIBIDN2}" libidn2.a)
set_property(TARGET PkgConfig::IDN2 PROPERTY INTERFACE_COMPILE_DEFINITIONS IDN2_STATIC)
# Brotli's decoder alone (the packer runs on the build machine).
if(NOT DEFINED VELKOR_DEP_BROTLI)
  message(FATAL_ERROR "no brotli in ${VELKOR_WINDOWS_DEPS}: run scripts/windows-deps again")
endif()
velkor_windows_library(velkor_brotlicommon "${VELKOR_DEP_BROTLI}" libbrotlicommon.a)
velkor_windows_library(PkgConfig::BROTLI "${VELKOR_DEP_BROTLI}" libbrotlidec.a velkor_brotlicommon)
find_library(VELKOR_MINGW_ZLIB libz.a REQUIRED)
velkor_windows_library(PkgConfig::CURL "${VELKOR_DEP_CURL}" libcurl.a ${VELKOR_MINGW_ZLIB}
                       ws2_32 winmm normaliz advapi32 crypt32 bcrypt)
set_property(TARGET PkgConfig::CURL PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# Header-only libraries of this machine, seen through a folder of their own so the cross compiler
# never searches the host's /usr/include.
set(_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(h asio.hpp asio nlohmann)
  file(CREATE_LINK /usr/include/${h} ${_headers}/${h} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_headers})
set(ASIO_INCLUDE_DIR ${_headers})

# Windows 10's API; no min and max macros from windows.h over std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# mingw's GCC 12 warns falsely inside the standard library and Asio: of overlapping copies in
# std::string at -O3 (-Wrestrict), and of Asio's coroutine frames freed by their own allocator's
# operator delete (-Wmismatched-new-delete).
add_compile_options(-Wno-mismatched-new-delete)
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

# The wrapper that runs this build's programs under wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(VELKOR_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)

# Fails the build of a program that imports a DLL other than Windows' own.
function(velkor_check_imports target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${target}>
            -P ${CMAKE_SOURCE_DIR}/cmake/check_imports.cmake
    VERBATIM)
endfunction()

# The WebView2 SDK's headers (from its NuGet package); the loader is our own.
if(NOT DEFINED VELKOR_DEP_WEBVIEW2 OR NOT EXISTS "${VELKOR_DEP_WEBVIEW2}/include/WebView2.h")
  message(FATAL_ERROR "no WebView2 SDK in ${VELKOR_WINDOWS_DEPS}: run scripts/windows-deps again")
endif()
add_library(WebView2::Headers INTERFACE IMPORTED GLOBAL)
set_target_properties(WebView2::Headers PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES "${VELKOR_DEP_WEBVIEW2}/include")
# The runtime version the SDK was built against, which the environment options report.
file(STRINGS "${VELKOR_DEP_WEBVIEW2}/include/WebView2EnvironmentOptions.h" _target_version
     REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX REPLACE ".*L\"([0-9.]+)\".*" "\\1" VELKOR_WEBVIEW2_TARGET_VERSION "${_target_version}")
if(NOT VELKOR_WEBVIEW2_TARGET_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no CORE_WEBVIEW_TARGET_PRODUCT_VERSION in the WebView2 SDK's headers")
endif()
set_property(TARGET WebView2::Headers PROPERTY INTERFACE_COMPILE_DEFINITIONS
             VELKOR_WEBVIEW2_TARGET_VERSION=L"${VELKOR_WEBVIEW2_TARGET_VERSION}")
