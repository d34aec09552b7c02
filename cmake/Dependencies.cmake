# Every outside dependency, in one place. All come from Debian's packages
# (scripts/install-deps) or, on Windows, from the developer's package manager.

find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(EXPAT REQUIRED)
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

if(LR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
