// Duty rules and the two decimal conversions.
#include "decimal.h"
#include "reg_window.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Runs tables of inputs through the duty rules and through two text-to-number conversions that
// treat bad input differently. The command-line one has no way to report failure, so it clamps at
// the 32-bit limits and gives 0 when no digits lead. The target file's one returns false in those
// cases and is run both in one call and in two pieces, which must agree. The tests share no state,
// so their order does not matter.
TEST(Duty, ValidityAndWords)
{
    struct row {
        std::int32_t duty;
        bool valid;
        std::uint32_t word;
    };
    const row rows[] = {
        {0, true, 0x00000064U},  {1, true, 0x00010063U},   {50, true, 0x00320032U},
        {99, true, 0x00630001U}, {100, true, 0x00640000U}, {101, false, 0},
        {-1, false, 0},          {INT32_MAX, false, 0},    {INT32_MIN, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.duty);
        EXPECT_EQ(duty_is_valid(r.duty), r.valid);
        // The word in an invalid row is only a filler, so it is not compared.
        if (r.valid) {
            EXPECT_EQ(duty_word(r.duty), r.word);
            // The upper half is the duty and the lower half its complement: for 99, 0x0063 +
            // 0x0001 = 99 + 1 = 100.
            EXPECT_EQ((r.word >> 16) + (r.word & 0xFFFFU), 100U);
        }
    }
}

TEST(Decimal, CommandLineConversionSaturates)
{
    struct row {
        const char* text;
        std::int32_t value;
    };
    const row rows[] = {
        {"40", 40},
        {" \t\n\v\f\r42", 42},
        {"+50", 50},
        {"-7", -7},
        {"007", 7},
        {"50abc", 50},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"0x30", 0},
        {"7 8", 7},
        {"0000000000000000000000000042", 42},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967396", INT32_MAX}, // a wrapping conversion would give 100
        {"99999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-4294967296", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(decimal_to_i32_saturating(r.text), r.value);
    }
}

// The target file's conversion gives the same answer however its bytes are
// split into reads.
TEST(Decimal, TargetConversionIsIndependentOfReadBoundaries)
{
    struct row {
        // A std::string, not a char pointer, since one row has a NUL byte inside its text.
        std::string text;
        bool ok;
        std::int32_t value;
    };
    const row rows[] = {
        {"", false, 0},
        {" \n\t", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"- 5", false, 0},
        {"-5", true, -5},
        {"  \n+42abc", true, 42},
        {"0x30", true, 0},
        {"7 8", true, 7},
        {std::string("9\0"
                     "1",
                     3),
         true, 9},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967396", false, 0},
        {"000000000000000000000000000100\n", true, 100},
        {"99999999999999999999999999999", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // No row expects -12345, so a success that leaves the output unwritten fails the
        // comparison.
        std::int32_t v = -12345;
        ASSERT_EQ(decimal_scan_i32(r.text.data(), r.text.size(), &v), r.ok);
        if (r.ok) {
            EXPECT_EQ(v, r.value);
        }
        // Both ends are included, so either piece may be empty: "-5" is fed as "" and "-5", "-"
        // and "5", then "-5" and "".
        for (size_t cut = 0; cut <= r.text.size(); ++cut) {
            dec_scan s {};
            dec_scan_start(&s);
            // True from the first piece means the rest is not fed, so the result must already be
            // settled by then.
            if (!dec_scan_feed(&s, r.text.data(), cut)) {
                dec_scan_feed(&s, r.text.data() + cut, r.text.size() - cut);
            }
            std::int32_t split = -12345;
            EXPECT_EQ(dec_scan_result_i32(&s, &split), r.ok) << "cut at " << cut;
            if (r.ok) {
                EXPECT_EQ(split, r.value) << "cut at " << cut;
            }
        }
    }
}

} // namespace
