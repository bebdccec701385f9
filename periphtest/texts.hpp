// The console texts of texts.def as constants (texts::prompt, ...): printf
// formats the compiler checks as it checks a literal.
#pragma once

namespace texts {
#define PERIPHTEST_TEXT(id, text) inline constexpr char id[] = text;
#include "texts.def"
} // namespace texts
