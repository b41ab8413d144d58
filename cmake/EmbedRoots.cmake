# Writes a C++ source holding the PEM bundle INPUT as one string constant.
file(READ "${INPUT}" pem)
set(out "// Generated from ${INPUT} at build time.\n#include <string_view>\nnamespace vimo::tls {\nextern const std::string_view kBuiltinRootsPem;\nconst std::string_view kBuiltinRootsPem = R\"VIMOPEM(${pem})VIMOPEM\";\n}\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
