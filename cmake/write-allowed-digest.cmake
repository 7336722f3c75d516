# Writes the allowed digest header for the executable the service is to allow:
#   cmake -DEXECUTABLE=<file> -DTEMPLATE=<allowed_digest.hpp.in> -DOUTPUT=<header> -P write-allowed-digest.cmake
file(SHA256 "${EXECUTABLE}" QUORVAN_ALLOWED_DIGEST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
