# -DSANITIZE=address,undefined  or  -DSANITIZE=thread
set(SANITIZE "" CACHE STRING "Comma-separated sanitizers to build with (address,undefined or thread)")
if(SANITIZE)
  string(REPLACE "," ";" _san_list "${SANITIZE}")
  set(_san_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${SANITIZE})
  message(STATUS "Sanitizers: ${SANITIZE}")
endif()

# Environment of every test of a sanitizer build (see tovrin_test).
set(TOVRIN_SANITIZER_TEST_ENV "")
if("address" IN_LIST _san_list)
  # GCC 12's address-sanitizer runtime can take the dynamic TLS block of a
  # dlopen'ed library (our plug-ins hold thread_local variables) for a block
  # of an old glibc when the block starts at one offset in its page; the
  # leak checker's walk over the threads then reads a wild range and dies
  # with "Tracer caught signal 11" after the test passed.  Without the
  # __tls_get_addr interceptor the checker still scans every thread's stack
  # and static TLS, so leaks are still found.  Appended to what the caller
  # set; remove once the toolchain's runtime no longer misreads the block.
  set(TOVRIN_SANITIZER_TEST_ENV "ASAN_OPTIONS=string_append::intercept_tls_get_addr=0")
endif()
