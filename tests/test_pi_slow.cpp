// kalvex's digits of pi at long lengths against MPFR's pi, decimal and hexadecimal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "process.h"

namespace {

void expect_pi_digits(const std::vector<std::string> &options, long n_digits, int radix,
                      unsigned long n_significant) {
    const TempDir tmp;
    const std::string &dir = tmp.path();
    std::vector<std::string> args = options;
    args.push_back(std::to_string(n_digits));
    args.push_back(dir + "/pi.txt");
    process_result r = run_program(KALVEX_BIN, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = read_file(dir + "/pi.txt");
    std::string want = mpfr_pi_text(radix, n_significant);
    ASSERT_EQ(got.size(), want.size());
    size_t diff = 0;
    while (diff < got.size() && got[diff] == want[diff]) diff++;
    EXPECT_EQ(diff, got.size()) << "first difference at offset " << diff;
}

TEST(PiDigits, Decimal) {
    for (long n : {100000L, 1000000L}) {
        SCOPED_TRACE(n);
        expect_pi_digits({}, n, 10, (unsigned long)n + 1);
    }
}

TEST(PiDigits, DecimalTenMillion) { expect_pi_digits({}, 10000000L, 10, 10000001UL); }

// Every thread count gives the one-thread file, which DecimalTenMillion holds against MPFR.
TEST(PiDigits, TenMillionInEveryThreadCount) {
    const TempDir tmp;
    const std::string one = tmp.path() + "/one.txt", many = tmp.path() + "/many.txt";
    ASSERT_EQ(run_program(KALVEX_BIN, {"-t", "1", "10000000", one}).status, 0);
    const std::string want = read_file(one);
    ASSERT_EQ(want.size(), 10000002u);
    for (const char *threads : {"2", "3", "4", "7"}) {
        process_result r = run_program(KALVEX_BIN, {"-t", threads, "10000000", many});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(many) == want) << threads << " threads";
    }
}

TEST(PiDigits, Hexadecimal) {
    // -b gives floor(prec_bits / 4) hexadecimal digits, prec_bits = ceil(n * log2(10)):
    // 1204120 asks for a million of them.
    for (long n : {100000L, 1204120L}) {
        SCOPED_TRACE(n);
        unsigned long prec_bits = (unsigned long)std::ceil((double)n * 3.321928094887362);
        expect_pi_digits({"-b"}, n, 16, prec_bits / 4);
    }
}

} // namespace
