# One INTERFACE target that every project target links: warnings and sanitizers.
add_library(qx_options INTERFACE)

target_compile_options(qx_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wnull-dereference -Wformat=2 -Wundef
  -Wconversion -Wsign-conversion
  $<$<BOOL:${QX_WERROR}>:-Werror>)

if(QX_SANITIZE)
  string(REPLACE ";" "," _qx_san "${QX_SANITIZE}")
  target_compile_options(qx_options INTERFACE -fsanitize=${_qx_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qx_options INTERFACE -fsanitize=${_qx_san})
endif()

if(QX_BUILD_FUZZERS)
  # Coverage feedback from every library the fuzzers link, not just their own files.
  target_compile_options(qx_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
