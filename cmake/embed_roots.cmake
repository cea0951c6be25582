# Writes OUT, a C++ file holding the certificates of the PEM file IN as one
# string (labels and comments left out), for trusted_roots.cpp. Run by the
# build whenever IN changes:  cmake -DIN=... -DOUT=... -P embed_roots.cmake
file(READ "${IN}" pem)
# Base64 has no '-', so a block runs from its BEGIN line to the first '-' after it.
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${pem}")
list(LENGTH blocks count)
if(count LESS 100)
  message(FATAL_ERROR "${IN}: only ${count} certificates")
endif()
set(body "")
foreach(block IN LISTS blocks)
  # One raw literal a certificate: the compiler joins them, and no single
  # literal grows large.
  string(APPEND body "    R\"(${block}\n)\"\n")
endforeach()
string(REGEX REPLACE "\n$" "" body "${body}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by cmake/embed_roots.cmake; do not edit.
#include <cstddef>

namespace veltrane::core::detail {

extern const char trusted_roots_pem[];
extern const std::size_t trusted_roots_pem_size;
extern const std::size_t trusted_roots_count;

const char trusted_roots_pem[] =
${body};
const std::size_t trusted_roots_pem_size = sizeof(trusted_roots_pem) - 1;
const std::size_t trusted_roots_count = ${count};

}  // namespace veltrane::core::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
