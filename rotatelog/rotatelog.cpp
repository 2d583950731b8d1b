#include "rotatelog/rotatelog.hpp"

namespace ostrel::rotatelog {

RotatingLogWriter::RotatingLogWriter(Settings) {}
RotatingLogWriter::~RotatingLogWriter() = default;
std::pair<std::size_t, Error> RotatingLogWriter::Write(std::string_view) { return {0, Error("not built yet")}; }
Error RotatingLogWriter::Close() { return Error(); }

}  // namespace ostrel::rotatelog
