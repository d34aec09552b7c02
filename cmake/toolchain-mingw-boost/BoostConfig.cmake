# Boost for the MinGW cross build: header-only, from the host's Boost headers,
# through a directory that holds nothing but a "boost" link to them (made by
# scripts/windows-build in the MinGW dependency prefix). Offers the one
# component the project uses, Boost::headers.
set(_lr_boost_include "${LR_MINGW_DEPS}/boost-include")
if(NOT EXISTS "${_lr_boost_include}/boost/version.hpp")
  set(Boost_FOUND FALSE)
  set(Boost_NOT_FOUND_MESSAGE "no ${_lr_boost_include}/boost: run scripts/windows-build")
  return()
endif()
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_lr_boost_include}")
endif()
foreach(_lr_c IN LISTS Boost_FIND_COMPONENTS)
  if(_lr_c STREQUAL "headers")
    set(Boost_headers_FOUND TRUE)
  else()
    set(Boost_${_lr_c}_FOUND FALSE)
  endif()
endforeach()
set(Boost_INCLUDE_DIRS "${_lr_boost_include}")
set(Boost_FOUND TRUE)
