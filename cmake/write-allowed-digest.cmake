# Writes the allowed digest and size header for the executable the service is to allow:
#   cmake -DEXECUTABLE=<file> -DTEMPLATE=<allowed_digest.hpp.in> -DOUTPUT=<header> -P write-allowed-digest.cmake
file(SHA256 "${EXECUTABLE}" QUORVAN_ALLOWED_DIGEST)
file(SIZE "${EXECUTABLE}" QUORVAN_ALLOWED_SIZE)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
