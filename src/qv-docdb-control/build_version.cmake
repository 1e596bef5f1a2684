# Writes the build line at build time:
#   # Built Mon Dec 14 2026 04:18:13 +0000 with g++ 12.2.0 for x86_64-linux-gnu at <40-hex revision>
# The time honours SOURCE_DATE_EPOCH (reproducible builds); the revision is
# the source tree's git HEAD, or 40 zeros outside git. The file is replaced
# only when its text changes, so an unchanged line rebuilds nothing.
# Inputs: OUT, SRC, TOOLCHAIN.
string(TIMESTAMP built "%a %b %d %Y %H:%M:%S +0000" UTC)
set(rev "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT)
  execute_process(
    COMMAND ${GIT} -c safe.directory=* -C "${SRC}" rev-parse HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    set(rev "${head}")
  endif()
endif()
set(line "# Built ${built} with ${TOOLCHAIN} at ${rev}")
string(REPLACE "\\" "\\\\" line "${line}")
string(REPLACE "\"" "\\\"" line "${line}")
set(text "// Generated at build time; do not edit.\n#include \"qv-docdb-control/agent_options.h\"\n\nnamespace qv::docdbcontrol {\nconst char* BuildVersion() { return \"${line}\"; }\n}  // namespace qv::docdbcontrol\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
