# libssh2 1.11 built from the source that scripts/install-deps unpacks, once per
# build tree, with the same sanitizer flags as the rest of the build and the
# project's own patches (patches/libssh2/*.patch, applied in name order).
# The unpacked source is shared and stays untouched: the build copies it into
# a directory named after the source and the patches, so a changed patch
# builds libssh2 anew.
include(ExternalProject)

file(GLOB _libssh2_src LIST_DIRECTORIES true "${VANTOREL_DEPS_SRC}/libssh2-1.11.*")
list(FILTER _libssh2_src EXCLUDE REGEX "\\.tar")
if(NOT _libssh2_src)
  message(FATAL_ERROR "libssh2 1.11 source not found under ${VANTOREL_DEPS_SRC}; run scripts/install-deps")
endif()
list(GET _libssh2_src 0 LIBSSH2_SOURCE_DIR)

file(GLOB _libssh2_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/patches/libssh2/*.patch")
list(SORT _libssh2_patches)
find_program(PATCH_PROGRAM patch REQUIRED)

# The source's version and Debian revision, and every patch's content.
get_filename_component(_libssh2_tag "${LIBSSH2_SOURCE_DIR}" NAME)
if(EXISTS "${LIBSSH2_SOURCE_DIR}/debian/changelog")
  file(SHA256 "${LIBSSH2_SOURCE_DIR}/debian/changelog" _sum)
  string(APPEND _libssh2_tag " ${_sum}")
endif()
set(_libssh2_patch_steps)
foreach(_patch IN LISTS _libssh2_patches)
  file(SHA256 "${_patch}" _sum)
  string(APPEND _libssh2_tag " ${_sum}")
  list(APPEND _libssh2_patch_steps COMMAND "${PATCH_PROGRAM}" -p1 --batch --forward --silent -i "${_patch}")
endforeach()
# A changed patch configures again, which names a new copy.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_libssh2_patches})
string(SHA256 _libssh2_hash "${_libssh2_tag}")
string(SUBSTRING "${_libssh2_hash}" 0 12 _libssh2_hash)

set(LIBSSH2_WORK "${CMAKE_BINARY_DIR}/_deps/libssh2-${_libssh2_hash}")
set(LIBSSH2_PREFIX "${LIBSSH2_WORK}/install")
# Copies made for earlier patches (and the unpatched layout) are dropped.
file(GLOB _libssh2_stale LIST_DIRECTORIES true "${CMAKE_BINARY_DIR}/_deps/libssh2*")
list(REMOVE_ITEM _libssh2_stale "${LIBSSH2_WORK}")
if(_libssh2_stale)
  file(REMOVE_RECURSE ${_libssh2_stale})
endif()

string(REPLACE ";" " " _san "${VANTOREL_SAN_FLAGS}")
ExternalProject_Add(libssh2_ext
  PREFIX "${LIBSSH2_WORK}"
  SOURCE_DIR "${LIBSSH2_WORK}/src"
  BINARY_DIR "${LIBSSH2_WORK}/build"
  STAMP_DIR "${LIBSSH2_WORK}/stamp"
  TMP_DIR "${LIBSSH2_WORK}/tmp"
  DOWNLOAD_DIR "${LIBSSH2_WORK}"
  INSTALL_DIR "${LIBSSH2_PREFIX}"
  DOWNLOAD_COMMAND "${CMAKE_COMMAND}" -E rm -rf "${LIBSSH2_WORK}/src"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${LIBSSH2_SOURCE_DIR}" "${LIBSSH2_WORK}/src"
  PATCH_COMMAND ${_libssh2_patch_steps}
  CMAKE_ARGS
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    "-DCMAKE_C_FLAGS=${_san}"
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_STATIC_LIBS=ON
    -DBUILD_EXAMPLES=OFF
    -DBUILD_TESTING=OFF
    -DCRYPTO_BACKEND=OpenSSL
    -DENABLE_ZLIB_COMPRESSION=ON
  BUILD_BYPRODUCTS "${LIBSSH2_PREFIX}/lib/libssh2.a"
  UPDATE_COMMAND ""
  LOG_DOWNLOAD ON
  LOG_PATCH ON
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON
)
file(MAKE_DIRECTORY "${LIBSSH2_PREFIX}/include")

add_library(libssh2_static STATIC IMPORTED GLOBAL)
set_target_properties(libssh2_static PROPERTIES
  IMPORTED_LOCATION "${LIBSSH2_PREFIX}/lib/libssh2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBSSH2_PREFIX}/include")
add_dependencies(libssh2_static libssh2_ext)
target_link_libraries(libssh2_static INTERFACE OpenSSL::Crypto ZLIB::ZLIB)
