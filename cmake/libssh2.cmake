# libssh2 1.11 built from the source that scripts/install-deps unpacks, once per
# build tree, with the same sanitizer flags as the rest of the build.
include(ExternalProject)

file(GLOB _libssh2_src LIST_DIRECTORIES true "${VANTOREL_DEPS_SRC}/libssh2-1.11.*")
list(FILTER _libssh2_src EXCLUDE REGEX "\\.tar")
if(NOT _libssh2_src)
  message(FATAL_ERROR "libssh2 1.11 source not found under ${VANTOREL_DEPS_SRC}; run scripts/install-deps")
endif()
list(GET _libssh2_src 0 LIBSSH2_SOURCE_DIR)

set(LIBSSH2_PREFIX "${CMAKE_BINARY_DIR}/_deps/libssh2")
string(REPLACE ";" " " _san "${VANTOREL_SAN_FLAGS}")
ExternalProject_Add(libssh2_ext
  SOURCE_DIR "${LIBSSH2_SOURCE_DIR}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/_deps/libssh2-build"
  INSTALL_DIR "${LIBSSH2_PREFIX}"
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
