# Writes a C++ source holding the CERTIFICATE blocks of a PEM bundle.
# Usage: cmake -DIN=bundle.crt -DOUT=roots.cc -P embed_roots.cmake
file(READ "${IN}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" blocks "${pem}")
set(body "")
foreach(b IN LISTS blocks)
  string(APPEND body "${b}\n")
endforeach()
string(LENGTH "${body}" size)
file(WRITE "${OUT}" "// Generated at build time from the system's CA bundle. Do not edit.\n#include <cstddef>\nnamespace qv::xnet {\nextern const char kEmbeddedRootsPem[];\nextern const size_t kEmbeddedRootsPemSize;\nconst char kEmbeddedRootsPem[] = R\"QVPEM(${body})QVPEM\";\nconst size_t kEmbeddedRootsPemSize = ${size};\n}  // namespace qv::xnet\n")
