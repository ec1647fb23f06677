find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The libraries that only this program loads are linked into it from their static archives
# (Boost.URL, protobuf, libsodium here; ngtcp2, c-ares and RE2 where they are found): their symbol
# tables and relocations are then not read at every start, and the code a start runs of them is
# laid out with the program's own (cmake/start_order.cmake). Those another library loads anyway
# (GnuTLS, OpenSSL, libcurl's) stay shared, bound on first use (cmake/lazy_link.cmake), and so does
# libargon2, whose names libsodium's archive carries too.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
# Asio is compiled once (src/base/asio_impl.cpp); every user sees only declarations.
add_library(tv_boost INTERFACE)
target_link_libraries(tv_boost INTERFACE Boost::headers)
# Defined for every target so that precompiled headers stay valid across targets.
# Each runtime thread keeps freed coroutine frames and handler blocks for reuse, a few of
# each kind (Asio's default is two): a stream call and its caller's chain hold more than
# two at once, and every block past the cache went back to the allocator and came again.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(Protobuf REQUIRED)
find_library(TV_PROTOBUF_STATIC NAMES libprotobuf.a REQUIRED)
set_target_properties(protobuf::libprotobuf PROPERTIES IMPORTED_LOCATION ${TV_PROTOBUF_STATIC}
  IMPORTED_LOCATION_RELEASE ${TV_PROTOBUF_STATIC} IMPORTED_LOCATION_DEBUG ${TV_PROTOBUF_STATIC})

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

# tv_link_static(target library...): a pkg-config target links the named libraries of its own from
# their static archives (those Debian ships are position-independent), in the order given, ahead of
# the shared libraries it keeps.
function(tv_link_static target)
  get_target_property(_kept ${target} INTERFACE_LINK_LIBRARIES)
  set(_archives "")
  foreach(_library IN LISTS ARGN)
    find_library(_tv_static_${_library} NAMES lib${_library}.a REQUIRED)
    list(APPEND _archives ${_tv_static_${_library}})
    list(FILTER _kept EXCLUDE REGEX "/lib${_library}[.]so$")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${_archives} ${_kept} Threads::Threads)
endfunction()
tv_link_static(PkgConfig::SODIUM sodium)

# tv_no_compile_pthread(target): a pkg-config target whose flags carry -pthread (RE2's, GTK's) keeps
# it for the link only. At compile time the flag only defines _REENTRANT, which glibc no longer
# reads; left there, it made the units of every user differ from the shared precompiled headers, so
# they had to parse all of them again.
function(tv_no_compile_pthread target)
  get_target_property(_options ${target} INTERFACE_COMPILE_OPTIONS)
  if(_options)
    list(REMOVE_ITEM _options -pthread)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS ${_options})
  endif()
  target_link_libraries(${target} INTERFACE Threads::Threads)
endfunction()

# BLAKE3 from the official C sources that Debian ships in librust-blake3-dev.
file(GLOB _b3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _b3_dirs COMPARE NATURAL ORDER DESCENDING)
list(LENGTH _b3_dirs _b3_count)
if(_b3_count GREATER 0)
  list(GET _b3_dirs 0 _b3_default)
endif()
set(BLAKE3_C_DIR "${_b3_default}" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh")
endif()
set(_b3_common ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
add_library(blake3 STATIC ${_b3_common}
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 99)
target_compile_options(blake3 PRIVATE -O2)
# The portable-only build is tested against the SIMD one so a wrong SIMD path cannot hide.
add_library(blake3_portable STATIC ${_b3_common})
target_include_directories(blake3_portable SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_definitions(blake3_portable PRIVATE
  BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
set_target_properties(blake3_portable PROPERTIES C_STANDARD 99)
