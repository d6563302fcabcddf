# One INTERFACE target that every project target links: warnings and sanitizers.
add_library(qx_options INTERFACE)

target_compile_options(qx_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wnull-dereference -Wformat=2 -Wundef
  $<$<BOOL:${QX_WERROR}>:-Werror>)

# Implicit narrowing and sign changes, for the code that is clean of them: the
# core, its tests, fuzzers and benchmarks link this PRIVATE, so the module's
# sources (which include the core's headers) do not get it yet. Once src/ is
# clean too, link it from qx_options instead:
#   target_link_libraries(qx_options INTERFACE qx_conversions)
add_library(qx_conversions INTERFACE)
target_compile_options(qx_conversions INTERFACE -Wconversion -Wsign-conversion)

if(QX_SANITIZE)
  string(REPLACE ";" "," _qx_san "${QX_SANITIZE}")
  target_compile_options(qx_options INTERFACE -fsanitize=${_qx_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qx_options INTERFACE -fsanitize=${_qx_san})
endif()

if(QX_BUILD_FUZZERS)
  # Coverage feedback from every library the fuzzers link, not just their own files.
  target_compile_options(qx_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
