/*
 * Runs the two passes, read_source filling the drafts and build_image resolving them into the
 * writer's image, and turns a Failure thrown by either into an error Result.
 */
#include "tools/kqasm/assembler.h"

#include "tools/kqasm/drafts.h"

namespace kqasm {

std::string format_error(const AsmError& e) {
  if (e.line == 0) return e.message;
  return "line " + std::to_string(e.line) + ": " + e.message;
}

Result<ImageWriter> assemble_writer(std::string_view source) {
  try {
    ImageWriter w;
    detail::Drafts drafts = detail::read_source(detail::tokenize(source), w);
    detail::build_image(drafts, w);
    return w;
  } catch (const detail::Failure& f) {
    return f.error;
  }
}

Result<Bytes> assemble(std::string_view source) {
  Result<ImageWriter> w = assemble_writer(source);
  // An error is handed on before value() is touched, which would throw.
  if (!w) return w.error();
  return w.value().write();
}

}  // namespace kqasm
