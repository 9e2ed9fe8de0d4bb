# Hardening of every target by default, as a distribution build does it:
# stack protector, fortified libc calls (where the build optimises: glibc's
# checks need it, and warn without), and a read-only relocation table bound
# at load time (full RELRO).
#
# A packager's flags win: when CFLAGS/CXXFLAGS already choose a
# _FORTIFY_SOURCE level or a stack protector, that choice stays.
option(KBT_HARDENING "Build with stack protector, _FORTIFY_SOURCE and full RELRO" ON)
if(NOT KBT_HARDENING)
  return()
endif()

string(TOUPPER "${CMAKE_BUILD_TYPE}" _kbt_type)
set(_kbt_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_${_kbt_type}} ${CMAKE_CXX_FLAGS_${_kbt_type}}")

if(NOT _kbt_flags MATCHES "-f(no-)?stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()
if(NOT _kbt_flags MATCHES "_FORTIFY_SOURCE" AND _kbt_flags MATCHES "(^| )-O([1-3szg]|fast)?( |$)"
   AND NOT _kbt_flags MATCHES "(^| )-O0( |$)")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

unset(_kbt_type)
unset(_kbt_flags)
