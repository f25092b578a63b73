// str() of ints and floats without going through the interpreter.
//
// Serialising a large result table calls str() on every cell, and most cells
// are floats. float.__repr__ runs David Gay's dtoa and then builds the string
// through several intermediate buffers, which dominates that loop. Here the
// shortest digits that read back as the double are found with Raffaello
// Giulietti's Schubfach algorithm (one 64x128-bit multiplication per bound, no
// loop over digits), laid out the way float.__repr__ does in a stack buffer and
// copied once into a new ASCII str.
#include "number_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "pow10_table.hpp"

#if !defined(__SIZEOF_INT128__) && defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
#include <intrin.h>
#endif

// For the small digit writer that compilers otherwise leave as a call.
#if defined(__GNUC__)
#define NEMBRA_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define NEMBRA_ALWAYS_INLINE __forceinline
#else
#define NEMBRA_ALWAYS_INLINE inline
#endif

namespace nembra {
namespace {

constexpr std::size_t kBufSize = 64;  // longest text is 24 chars

Ref ascii_str(const char* text, std::size_t len) noexcept {
    Ref s = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(len), 127));
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s.get()), text, len);
    return s;
}

struct U128 {
    std::uint64_t high;
    std::uint64_t low;
};

U128 multiply(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 uint128;
    const uint128 p = static_cast<uint128>(a) * b;
    return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#elif defined(_MSC_VER) && defined(_M_X64)
    std::uint64_t high;
    const std::uint64_t low = _umul128(a, b, &high);
    return {high, low};
#elif defined(_MSC_VER) && defined(_M_ARM64)
    return {__umulh(a, b), a * b};
#else
    // Four 32x32-bit products; no partial sum below can overflow 64 bits.
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t lo_lo = a_lo * b_lo;
    const std::uint64_t hi_lo = a_hi * b_lo;
    const std::uint64_t lo_hi = a_lo * b_hi;
    const std::uint64_t hi_hi = a_hi * b_hi;
    const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;
    return {hi_hi + (hi_lo >> 32) + (cross >> 32), (cross << 32) | (lo_lo & 0xFFFFFFFFu)};
#endif
}

// A decimal digits * 10**exponent.
struct Decimal {
    std::uint64_t digits;
    int exponent;
};

// floor(g * cp / 2**128) with its lowest bit set when the first 64 bits of the
// fraction are not all zero. g over-approximates 10**-k by less than one unit in
// its last place, and cp < 2**60: when the exact product is an integer the excess
// stays below those 64 bits, and when it is not, its fraction is large enough to
// reach them (the Schubfach paper's bound). The result is the exact value where
// that is an integer, and otherwise an odd number strictly between the even
// numbers around it, so it compares with even numbers as the exact value does.
std::uint64_t round_to_odd(const pow10_table::Pow10& g, std::uint64_t cp) noexcept {
    const U128 low = multiply(g.low, cp);
    const U128 high = multiply(g.high, cp);
    const std::uint64_t middle = high.low + low.high;
    const std::uint64_t top = high.high + (middle < low.high ? 1 : 0);
    return top | (middle != 0 ? 1 : 0);
}

// The shortest decimal in the rounding interval of c * 2**q (the decimals that
// read back as it), the nearest of them to it when there are several, ties to an
// even last digit: the digits float.__repr__ prints. Works in quarter units so that
// the interval's ends are integers.
Decimal to_decimal(int q, std::uint64_t c) noexcept {
    namespace t = pow10_table;
    constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
    const std::uint64_t open = c & 1;  // odd c: ties to even round away from it
    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    int k;
    if (c != kHiddenBit || q == t::kMinBinaryExponent) {
        cbl = cb - 2;
        k = t::floor_log10_pow2(q);
    } else {  // a power of two: the gap below is half the gap above
        cbl = cb - 1;
        k = t::floor_log10_three_quarters_pow2(q);
    }
    const int h = q + t::floor_log2_pow10(-k) + 2;  // in [2, 5]
    const t::Pow10& g = t::kPow10[k - t::kPow10MinK];
    const std::uint64_t vb = round_to_odd(g, cb << h);
    const std::uint64_t vbl = round_to_odd(g, cbl << h);
    const std::uint64_t vbr = round_to_odd(g, cbr << h);

    // 10**k <= 2**q, so the interval is at least one unit of s wide and less than
    // ten: at most one multiple of ten of s can lie in it, and if one does, no
    // shorter decimal exists elsewhere. (sp10 is 0 only for the smallest
    // subnormals, whose interval does not reach 0.)
    const std::uint64_t s = vb >> 2;
    const std::uint64_t sp10 = s / 10 * 10;
    const std::uint64_t tp10 = sp10 + 10;
    const bool sp10_in = vbl + open <= sp10 << 2;
    const bool tp10_in = (tp10 << 2) + open <= vbr;
    if (sp10_in != tp10_in) return {(sp10_in ? sp10 : tp10) / 10, k + 1};
    const std::uint64_t s1 = s + 1;
    const bool s_in = vbl + open <= s << 2;
    const bool s1_in = (s1 << 2) + open <= vbr;
    if (s_in != s1_in) return {s_in ? s : s1, k};
    // Both in: the nearer one, the even one on a tie.
    const std::uint64_t midpoint = (s + s1) << 1;
    const bool take_s = vb < midpoint || (vb == midpoint && (s & 1) == 0);
    return {take_s ? s : s1, k};
}

// The shortest digits of a positive finite double, from its bits.
Decimal shortest_decimal(std::uint64_t bits) noexcept {
    constexpr int kFractionBits = 52;
    constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kFractionBits;
    const int biased_exponent = static_cast<int>(bits >> kFractionBits);
    std::uint64_t c = bits & (kHiddenBit - 1);
    int q = pow10_table::kMinBinaryExponent;  // subnormal
    if (biased_exponent != 0) {
        c |= kHiddenBit;
        q += biased_exponent - 1;
        // An integer below 2**53: the gaps around it are below one, so it is its
        // own shortest decimal.
        if (q < 0 && q > -kFractionBits - 1) {
            const std::uint64_t integer = c >> -q;
            if (integer << -q == c) return {integer, 0};
        }
    }
    return to_decimal(q, c);
}

constexpr std::uint64_t power(std::uint64_t base, int n) noexcept {
    std::uint64_t result = 1;
    for (int i = 0; i < n; ++i) result *= base;
    return result;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v < 10**(2 * pairs) as exactly 2 * pairs digits at out. With
// scale = ceil(2**shift / 10**(2 * pairs - 2)), y = v * scale holds
// v / 10**(2 * pairs - 2) as a fixed-point number with shift fraction bits, too
// large by less than v units in its last place, which stays below
// 2**shift / 10**(2 * pairs - 2): each integer part, taken and multiplied away by
// 100, is the next pair of digits, the excess never reaching it.
template <int pairs, int shift, std::uint64_t scale>
NEMBRA_ALWAYS_INLINE void write_digit_pairs(std::uint32_t v, char* out) noexcept {
    static_assert(power(10, 2 * pairs) <= (std::uint64_t{1} << shift) / power(10, 2 * pairs - 2),
                  "the excess stays below one unit of the last pair");
    static_assert(
        scale == ((std::uint64_t{1} << shift) + power(10, 2 * pairs - 2) - 1) / power(10, 2 * pairs - 2),
        "scale rounds up");
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << shift) - 1;
    std::uint64_t y = v * scale;
    std::memcpy(out, kDigitPairs + 2 * (y >> shift), 2);
    if (pairs > 1) {
        y = (y & kFraction) * 100;
        std::memcpy(out + 2, kDigitPairs + 2 * (y >> shift), 2);
    }
    if (pairs > 2) {
        y = (y & kFraction) * 100;
        std::memcpy(out + 4, kDigitPairs + 2 * (y >> shift), 2);
        y = (y & kFraction) * 100;
        std::memcpy(out + 6, kDigitPairs + 2 * (y >> shift), 2);
    }
}

NEMBRA_ALWAYS_INLINE void write_8_digits(std::uint32_t v, char* out) noexcept {
    write_digit_pairs<4, 48, 281474977>(v, out);
}
NEMBRA_ALWAYS_INLINE void write_4_digits(std::uint32_t v, char* out) noexcept {
    write_digit_pairs<2, 32, 42949673>(v, out);
}

// Writes the decimal digits of 0 < d < 10**17 so that they end at end; returns
// their start. Up to eight digits at a time, in 32-bit pieces; up to seven bytes
// before the start may be written too.
char* write_digits_before(std::uint64_t d, char* end) noexcept {
    constexpr std::uint32_t kTenPow8 = 100000000;
    if (d >= kTenPow8) {
        std::uint64_t high = d / kTenPow8;
        end -= 8;
        write_8_digits(static_cast<std::uint32_t>(d - high * kTenPow8), end);
        d = high;
        if (d >= kTenPow8) {  // seventeen digits
            high = d / kTenPow8;
            end -= 8;
            write_8_digits(static_cast<std::uint32_t>(d - high * kTenPow8), end);
            *--end = static_cast<char>('0' + high);
            return end;
        }
    }
    const std::uint32_t v = static_cast<std::uint32_t>(d);
    if (v < 10000) {
        write_4_digits(v, end - 4);
        return end - (v < 100 ? 1 + (v >= 10) : 3 + (v >= 1000));
    }
    write_8_digits(v, end - 8);
    return end - (v < 1000000 ? 5 + (v >= 100000) : 7 + (v >= 10000000));
}

// Lays out digits * 10**exponent as float.__repr__ does: with 0.DIGITS * 10**decpt
// (DIGITS less their trailing zeros), exponent notation when decpt <= -4 or
// decpt > 16, "0.000DIGITS", "DIG.ITS" or "DIGITS000.0" otherwise. out must have
// 40 bytes of room: the copies below have fixed sizes and write past the text.
char* write_decimal(Decimal x, char* out) noexcept {
    constexpr int kMaxDigits = 17;
    constexpr int kCopy = 16;  // the longest run copied from the digits at once
    // The digits end at text + 24 (the writer may use eight bytes before their
    // start), followed by sixteen zeros for "DIGITS000.0"; every fixed-size copy
    // below reads within the buffer.
    char text[24 + kCopy];
    char* const digits_end = text + 24;
    std::memcpy(digits_end, "0000000000000000", kCopy);
    const char* const digits = write_digits_before(x.digits, digits_end);
    const char* end = digits_end;
    while (end[-1] == '0') --end;  // x.digits > 0: a digit other than 0 stops this
    const int n = static_cast<int>(end - digits);
    const int decpt = static_cast<int>(digits_end - digits) + x.exponent;

    if (decpt <= -4 || decpt > 16) {  // "D[.DDD]e(+|-)XX[X]"
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, kCopy);
            out += n - 1;
        }
        int e = decpt - 1;
        *out++ = 'e';
        *out++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        if (e >= 100) {
            *out++ = static_cast<char>('0' + e / 100);
            e %= 100;
        }
        std::memcpy(out, kDigitPairs + 2 * e, 2);
        return out + 2;
    }
    static_assert(kMaxDigits - 1 <= kCopy, "one copy covers the digits after the first");
    if (decpt <= 0) {  // "0.000DIGITS"
        std::memcpy(out, "0.000000", 8);
        out += 2 - decpt;
        std::memcpy(out, digits, kMaxDigits);
        return out + n;
    }
    if (decpt < n) {  // "DIG.ITS"
        std::memcpy(out, digits, kCopy);
        out[decpt] = '.';
        std::memcpy(out + decpt + 1, digits + decpt, kCopy);
        return out + n + 1;
    }
    std::memcpy(out, digits, kCopy);  // "DIGITS000.0", the zeros from the buffer
    out[decpt] = '.';
    out[decpt + 1] = '0';
    return out + decpt + 2;
}

// Most table values are decimals with a few digits after the point (1234.5678).
// For those, the integer m nearest to x * 10**7, if m / 10**7 == x, gives the
// digits in one step: that division is exact in its inputs and correctly rounded,
// so it is precisely the value "m e-7" reads back as; and while x * 10**7 < 2**52
// no other integer reads back as x at that scale, so m, less its trailing zeros, is
// the shortest decimal, the one repr chooses. Takes 0 < x < inf; returns digits 0
// where this does not apply: x below 1e-4 (written with an exponent), too large,
// or with more than seven decimals. Every other double is turned away by the range
// test or by this one multiply, round and divide.
//
// The rounding goes through an integer, not through adding and subtracting 2**52,
// so that it stays right where doubles are evaluated in a wider format (x87): a
// wider quotient can only turn a value away, never accept a wrong m.
Decimal short_decimal(double x) noexcept {
    constexpr int kDecimals = 7;
    constexpr double kScale = 1e7;
    constexpr double kLimit = 4503599627370496.0 / kScale;  // 2**52 / 10**7
    static_assert(kScale == static_cast<double>(power(10, kDecimals)), "kScale is 10**kDecimals");
    if (!(x >= 1e-4 && x < kLimit)) return {0, 0};
    const std::int64_t m = static_cast<std::int64_t>(x * kScale + 0.5);
    if (static_cast<double>(m) / kScale != x) return {0, 0};
    return {static_cast<std::uint64_t>(m), -kDecimals};
}

// Writes float.__repr__(x) into out and returns the end of the text.
char* format_double(double x, char* out) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    constexpr std::uint64_t kInfinityBits = std::uint64_t{0x7FF} << 52;
    const std::uint64_t magnitude = bits & ~kSignBit;
    if (magnitude > kInfinityBits) {  // a negative nan prints as "nan" too
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (bits & kSignBit) *out++ = '-';  // includes -0.0
    if (magnitude == kInfinityBits) {
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (magnitude == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    double positive;
    std::memcpy(&positive, &magnitude, sizeof positive);
    Decimal decimal = short_decimal(positive);
    if (decimal.digits == 0) decimal = shortest_decimal(magnitude);
    return write_decimal(decimal, out);
}

}  // namespace

Ref str_of(PyObject* value) noexcept {
    char buf[kBufSize];
    char* end;
    if (PyFloat_CheckExact(value)) {
        end = format_double(PyFloat_AS_DOUBLE(value), buf);
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {  // beyond int64: keeps the int->str digit limit
            return Ref::steal(PyObject_Str(value));
        }
        if (v == -1 && PyErr_Occurred()) {
            return Ref();
        }
        end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr;
    } else {
        return Ref::steal(PyObject_Str(value));
    }
    return ascii_str(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace nembra
