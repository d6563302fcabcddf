# System libraries, found through pkg-config (Debian's -dev packages).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto>=3.0)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp)
find_package(Threads REQUIRED)

if(QX_BUILD_TESTS)
  # GoogleTest is built from source with the project's own flags so that the
  # sanitizer builds instrument it too; fall back to the installed library.
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(QX_SANITIZE)
      string(REPLACE ";" "," _qx_san "${QX_SANITIZE}")
      foreach(t gtest gtest_main gmock gmock_main)
        target_compile_options(${t} PRIVATE -fsanitize=${_qx_san})
      endforeach()
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

if(QX_BUILD_MODULE)
  if(QX_BUILD_FUZZERS OR QX_BUILD_TESTS)
    # The Python-side fuzzers and the embedding tests embed the interpreter.
    find_package(Python 3.14 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
  else()
    find_package(Python 3.14 REQUIRED COMPONENTS Interpreter Development.Module)
  endif()
endif()
