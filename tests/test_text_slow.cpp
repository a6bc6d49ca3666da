// Long digit texts against MPFR: hundreds of thousands of digits, where the radix conversion
// runs many levels deep and every product goes through the transform.
#include <gtest/gtest.h>

#include <string>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

// The first n digits of |x|, truncated, as "d.ddd..." when the value lies in [1, radix).
std::string mpfr_fixed_one(mpfr_srcptr x, int radix, size_t n) {
    int64_t e = 0;
    std::string d = mpfr_digits(x, radix, n, &e);
    EXPECT_EQ(e, 1);
    return d.substr(0, 1) + "." + d.substr(1);
}

} // namespace

TEST(ToTextSlow, PiInManyDigits) {
    struct Case {
        int radix;
        uint64_t n;
    };
    const Case cases[] = {{10, 1000000}, {16, 300000}, {7, 100001}, {36, 77777}};
    for (const Case &c : cases) {
        Mp pi((mpfr_prec_t)(c.n * 6 + 256));
        mpfr_const_pi(pi, MPFR_RNDN);
        Big a;
        from_mpfr(&a, pi);
        char *text = nullptr;
        uint64_t len = bigfloat_to_text(&text, &a, c.radix, c.n);
        std::string want = mpfr_fixed_one(pi, c.radix, c.n);
        EXPECT_EQ(len, want.size());
        EXPECT_TRUE(std::string(text, len) == want) << "radix " << c.radix << " n " << c.n;
        bigfloat_release(text);
    }
}

TEST(ToTextSlow, RandomLongNumbers) {
    std::mt19937_64 rng(31);
    for (int iter = 0; iter < 24; iter++) {
        int radix = 2 + (int)(rng() % 35);
        uint64_t n = 5000 + rng() % 60000;
        size_t limbs = 1 + rng() % 4000;
        int64_t ea = (int64_t)(rng() % 400001) - 200000;
        Big a;
        random_record(&a, rng, limbs, ea, (Pattern)(rng() % (int)Pattern::Count));
        a->sign = 0;
        Mp x;
        to_mpfr(x, &a);
        int64_t e = 0;
        std::string digits = mpfr_digits(x, radix, n, &e);

        Big R;
        int64_t E = 0;
        bigfloat_to_radix_int(&R, &E, &a, radix, n);
        EXPECT_EQ(E, (int64_t)e) << "radix " << radix << " n " << n;
        bytebuf_t buf = {};
        buf.realloc_fn = default_realloc;
        put_digits(&buf, &R, radix, n, n);
        EXPECT_TRUE(std::string((char *)buf.data, buf.length) == digits)
            << "radix " << radix << " n " << n << " limbs " << limbs << " ea " << ea;
        bigfloat_release(buf.data);
    }
}
