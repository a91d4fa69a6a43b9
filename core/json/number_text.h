#pragma once
// Decimal text of numbers as JSON carries them: integers, and floats in their shortest
// round-trip digits laid out positionally or with an exponent.

#include <cstdint>
#include <string>

namespace velmora::json {

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// A finite 32-bit float: the shortest digits that read back as the same float, positional for
// decimal exponents -6 to 12 ("0.000001", "12.34", "100.0"), else "1e-7", "3.4028235e+38".
void append_f32(std::string& out, float v);

// A finite 64-bit float: shortest digits for a double, positional for exponents -5 to 15.
// This is also the float text of messages ("1.8446744073709552e+19", "100.0", "-0.0").
void append_f64(std::string& out, double v);

std::string f64_text(double v);

}  // namespace velmora::json

namespace velmora::json {

// The 32-bit float nearest to `d` (ties to even), an infinity of d's sign beyond the float range.
float narrow_to_f32(double d);

}  // namespace velmora::json
