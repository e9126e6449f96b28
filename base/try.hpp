// The one way an error is passed up: MORVA_TRY(expr) evaluates `expr` (a std::expected or any
// type with operator bool and error()) once and, on failure, returns its error from the enclosing
// function as std::unexpected. The result's value is not taken: a caller that needs it keeps a
// named variable (`auto row = read_row(); MORVA_TRY(row); use(*row);`).
//
// The error is moved out (some error types own Python references and cannot be copied); a const
// result's error is copied. Only locals, by-value parameters and const references are passed, so
// nothing a caller still reads is left moved from.
#pragma once

#include <expected>
#include <utility>

#define MORVA_TRY(expr) MORVA_TRY_IMPL_(return, expr)
// The same inside a coroutine whose result is a std::expected.
#define MORVA_CO_TRY(expr) MORVA_TRY_IMPL_(co_return, expr)

#define MORVA_TRY_IMPL_(return_keyword, expr)                               \
  do {                                                                      \
    auto&& morva_try_result_ = (expr);                                      \
    if (!morva_try_result_) [[unlikely]]                                    \
      return_keyword std::unexpected(std::move(morva_try_result_).error()); \
  } while (false)
