# quorvan-helper-uring: the shipped service's sources and build, on Asio's io_uring backend instead of epoll, so that
# bench/http.sh can measure what the backend gives. Measured, not shipped. Every translation unit that includes Asio
# must see the same backend definitions, so the hub is compiled a second time rather than reused.
if(NOT QUORVAN_ASIO_IO_URING)
  return()
endif()

pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
get_target_property(quorvan_hub_core_sources quorvan_hub_core SOURCES)
add_library(quorvan_hub_core_uring OBJECT ${quorvan_hub_core_sources})
# BOOST_ASIO_HAS_IO_URING alone adds the backend for files; BOOST_ASIO_DISABLE_EPOLL makes it the one for sockets
# and timers too.
target_compile_definitions(quorvan_hub_core_uring PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_IO_URING
                                                         BOOST_ASIO_DISABLE_EPOLL)
target_link_libraries(quorvan_hub_core_uring PUBLIC ${QUORVAN_BOOST} ${QUORVAN_NGHTTP2} ${QUORVAN_PLATFORM_LIBRARIES}
                                             PkgConfig::LIBURING Threads::Threads PRIVATE quorvan_warnings)
quorvan_add_hub(quorvan_hub_uring ${QUORVAN_PRODUCT_DIGEST_FOLDER} "${QUORVAN_TRUSTED_ORIGINS}" CORE quorvan_hub_core_uring)

add_executable(quorvan-helper-uring src/main.cpp src/service/linux/service_host.cpp)
target_link_libraries(quorvan-helper-uring PRIVATE quorvan_hub_uring quorvan_warnings)
# The shipped service's hardening (cmake/linux-package.cmake), so that the two differ only in the backend.
if(NOT QUORVAN_SANITIZE)
  foreach(target IN ITEMS quorvan_hub_core_uring quorvan_hub_uring quorvan-helper-uring)
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endforeach()
  target_link_options(quorvan-helper-uring PRIVATE LINKER:-z,relro,-z,now)
endif()
