#include "core/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelvane {

std::string format_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";

    // Shortest round-trip digits in scientific form, then laid out as plain decimal.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);

    // digits = d0 d1 d2 ..., value = d0.d1d2... x 10^exp
    int point = exp + 1;  // position of the decimal point within digits
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return neg ? "-" + out : out;
}

std::string format_number_debug(double v) {
    std::string s = format_number(v);
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace zelvane
