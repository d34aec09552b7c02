# Every outside dependency, in one place. All come from Debian's packages
# (scripts/install-deps) or, on Windows, from the developer's package manager.

find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(EXPAT REQUIRED)
# HTTPS. On Windows the static build made by scripts/windows-deps-build.
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3.0 REQUIRED)
find_package(Threads REQUIRED)

# Boost.JSON is used header-only (its src.hpp is compiled once in lr_base).
add_library(lr_boost INTERFACE)
target_link_libraries(lr_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(lr_boost INTERFACE
  BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(lr_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(lr_boost INTERFACE ws2_32 mswsock)
endif()

add_library(lr_openssl INTERFACE)
target_link_libraries(lr_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  # What the static libcrypto calls into.
  target_link_libraries(lr_openssl INTERFACE ws2_32 gdi32 crypt32 bcrypt advapi32 user32)
endif()

if(LR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
