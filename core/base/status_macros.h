// Macros that return a failed std::expected's error from the enclosing function.
//
//   VELMORA_RETURN_IF_ERROR(expr);   // on failure: return std::unexpected(error)
//   VELMORA_TRY(auto x, expr);       // on failure the same; else x holds the value
//
// `expr` yields any std::expected<T, E> and is evaluated exactly once; the enclosing function
// returns a std::expected whose error type can be made from E. The first argument of VELMORA_TRY
// is a declaration (`auto x`, `const Foo& y`) or an lvalue to assign; the value is moved out of a
// temporary that lives to the end of the enclosing scope, so a const reference to it stays valid.
// An error that needs other words is propagated by hand.
#pragma once

#include <expected>  // IWYU pragma: export
#include <utility>

#define VELMORA_RETURN_IF_ERROR(...)                                                                \
  VELMORA_STATUS_MACROS_RETURN_IF_ERROR_(VELMORA_STATUS_MACROS_NAME_(velmora_status_, __COUNTER__), \
                                         __VA_ARGS__)

#define VELMORA_TRY(var, ...) \
  VELMORA_STATUS_MACROS_TRY_(VELMORA_STATUS_MACROS_NAME_(velmora_try_, __COUNTER__), var, __VA_ARGS__)

// Implementation details.
#define VELMORA_STATUS_MACROS_CONCAT_(a, b) a##b
#define VELMORA_STATUS_MACROS_NAME_(prefix, n) VELMORA_STATUS_MACROS_CONCAT_(prefix, n)

#define VELMORA_STATUS_MACROS_RETURN_IF_ERROR_(tmp, ...)         \
  do {                                                           \
    if (auto tmp = (__VA_ARGS__); !tmp.has_value()) [[unlikely]] \
      return ::std::unexpected(::std::move(tmp).error());        \
  } while (false)

#define VELMORA_STATUS_MACROS_TRY_(tmp, var, ...)       \
  auto tmp = (__VA_ARGS__);                             \
  if (!tmp.has_value()) [[unlikely]]                    \
    return ::std::unexpected(::std::move(tmp).error()); \
  var = *::std::move(tmp)
