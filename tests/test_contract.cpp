// The argument checks at the entry of the public operations: a rounding mode of 6 or 7, a
// precision of 0 or above PREC_INF, a radix outside 2..36 and a digit count of 0 each stop the
// process with "libvesk: FUNCTION: what is wrong" on standard error, before any shortcut for
// zeros, infinities or NaN (and, for bigfloat_set_str, before the text is read). One table,
// one death test per line of it.
#include <gtest/gtest.h>

#include <functional>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

// The operands a call is made with: finite ones, and specials, which several operations
// answer without looking at precision or mode.
enum class Operand { Finite, Zero, Inf, NaN };

Big operand(Operand kind) {
    switch (kind) {
    case Operand::Zero: return big_from_text("-0");
    case Operand::Inf: return big_from_text("@Inf@");
    case Operand::NaN: return big_from_text("@NaN@");
    default: return big_from_text("0x1.5555p3");
    }
}

struct ContractCase {
    std::string what;
    std::function<void(const bigfloat_t *a, const bigfloat_t *b)> call;
    std::string message; // a regular expression for the message on standard error
};

const uint64_t PREC_ABOVE = (uint64_t)PREC_INF + 1;

std::vector<ContractCase> cases() {
    std::vector<ContractCase> v;
    // The operations with a precision and a flags word, through one shape.
    struct Arith {
        const char *name;
        std::function<void(bigfloat_t *, const bigfloat_t *, const bigfloat_t *, uint64_t,
                           uint32_t)>
            call;
    };
    const Arith ariths[] = {
        {"bigfloat_add", [](auto r, auto a, auto b, uint64_t p, uint32_t f) {
             bigfloat_add(r, a, b, p, f);
         }},
        {"bigfloat_sub", [](auto r, auto a, auto b, uint64_t p, uint32_t f) {
             bigfloat_sub(r, a, b, p, f);
         }},
        {"bigfloat_addsub", [](auto r, auto a, auto b, uint64_t p, uint32_t f) {
             bigfloat_addsub(r, a, b, p, f, 1);
         }},
        {"bigfloat_add_si", [](auto r, auto a, auto, uint64_t p, uint32_t f) {
             bigfloat_add_si(r, a, 5, p, f);
         }},
        {"bigfloat_mul", [](auto r, auto a, auto b, uint64_t p, uint32_t f) {
             bigfloat_mul(r, a, b, p, f);
         }},
        {"bigfloat_mul_ui", [](auto r, auto a, auto, uint64_t p, uint32_t f) {
             bigfloat_mul_ui(r, a, 7, p, f);
         }},
        {"bigfloat_div", [](auto r, auto a, auto b, uint64_t p, uint32_t f) {
             bigfloat_div(r, a, b, p, f);
         }},
        {"bigfloat_sqrt", [](auto r, auto a, auto, uint64_t p, uint32_t f) {
             bigfloat_sqrt(r, a, p, f);
         }},
        {"bigfloat_set_str", [](auto r, auto, auto, uint64_t p, uint32_t f) {
             bigfloat_set_str(r, "1.8p3", 16, p, f);
         }},
        {"bigfloat_round_raw", [](auto r, auto a, auto, uint64_t p, uint32_t f) {
             bigfloat_set(r, a);
             bigfloat_round_raw(r, p, f);
         }},
    };
    for (const Arith &op : ariths) {
        auto call = op.call;
        const std::string name = op.name;
        const bool div = name == "bigfloat_div";
        struct Bad {
            uint64_t prec;
            uint32_t flags;
            const char *what;
        };
        std::vector<Bad> bad = {
            {64, 6, "mode 6"},
            {64, 7 | FLAG_SUBNORMAL | FLAG_EXP_RANGE(3), "mode 7 with range bits"},
            {0, RND_N, "precision 0"}};
        // Division takes finite precisions only: what it says above PREC_INF is its own.
        if (!div) {
            bad.push_back({PREC_ABOVE, RND_Z, "precision PREC_INF + 1"});
            bad.push_back({UINT64_MAX, RND_Z, "precision 2^64 - 1"});
        }
        for (const Bad &c : bad) {
            std::string message = "libvesk: " + name + ": ";
            if (c.prec == 64)
                message += "invalid rounding mode " + std::to_string(c.flags & RND_MASK);
            else
                message += "precision " + std::to_string(c.prec) + " is outside 1..PREC_INF";
            const uint64_t prec = c.prec;
            const uint32_t flags = c.flags;
            v.push_back({name + ", " + c.what,
                         [call, prec, flags](const bigfloat_t *a, const bigfloat_t *b) {
                             Big r;
                             call(&r, a, b, prec, flags);
                         },
                         message});
        }
    }

    // bigfloat_round takes any precision, zero and negative ones too; only its mode is checked.
    for (uint32_t flags : {6u, 7u | FLAG_SUBNORMAL}) {
        v.push_back({flags == 6 ? "bigfloat_round, mode 6" : "bigfloat_round, mode 7",
                     [flags](const bigfloat_t *a, const bigfloat_t *) {
                         Big r;
                         bigfloat_set(&r, a);
                         bigfloat_round(&r, 10, flags, r->limb_count);
                     },
                     flags == 6 ? "libvesk: bigfloat_round: invalid rounding mode 6"
                                : "libvesk: bigfloat_round: invalid rounding mode 7"});
    }

    // The square root and the text of a radix that is not a power of two have no exact form.
    v.push_back({"bigfloat_sqrt, precision PREC_INF",
                 [](const bigfloat_t *a, const bigfloat_t *) {
                     Big r;
                     bigfloat_sqrt(&r, a, PREC_INF, RND_N);
                 },
                 "libvesk: bigfloat_sqrt: precision PREC_INF is not finite"});
    for (int radix : {10, 3, 36}) {
        v.push_back({"bigfloat_set_str, precision PREC_INF in radix " + std::to_string(radix),
                     [radix](const bigfloat_t *, const bigfloat_t *) {
                         Big r;
                         bigfloat_set_str(&r, "1", radix, PREC_INF, RND_N);
                     },
                     "libvesk: bigfloat_set_str: precision PREC_INF is not finite in radix " +
                         std::to_string(radix)});
    }
    for (int radix : {40, 1, 0, -10}) {
        v.push_back({"bigfloat_set_str, radix " + std::to_string(radix),
                     [radix](const bigfloat_t *, const bigfloat_t *) {
                         Big r;
                         bigfloat_set_str(&r, "1", radix, 64, RND_N);
                     },
                     "libvesk: bigfloat_set_str: radix " + std::to_string(radix) +
                         " is outside 2..36"});
    }
    v.push_back({"bigfloat_set_str, text NULL",
                 [](const bigfloat_t *, const bigfloat_t *) {
                     Big r;
                     bigfloat_set_str(&r, nullptr, 10, 64, RND_N);
                 },
                 "libvesk: bigfloat_set_str: text is NULL"});

    // The operations of one operand with a precision only.
    v.push_back({"bigfloat_recip, precision 0",
                 [](const bigfloat_t *a, const bigfloat_t *) {
                     Big r;
                     bigfloat_recip(&r, a, 0);
                 },
                 "libvesk: bigfloat_recip: precision 0 is outside 1..PREC_INF"});
    v.push_back({"bigfloat_rsqrt, precision 0",
                 [](const bigfloat_t *a, const bigfloat_t *) {
                     Big r;
                     bigfloat_rsqrt(&r, a, 0);
                 },
                 "libvesk: bigfloat_rsqrt: precision 0 is outside 1..PREC_INF"});

    // Text and radix conversion.
    for (int radix : {40, 1}) {
        const bool forty = radix == 40;
        v.push_back({forty ? "bigfloat_to_text, radix 40" : "bigfloat_to_text, radix 1",
                     [radix](const bigfloat_t *a, const bigfloat_t *) {
                         char *text = nullptr;
                         bigfloat_to_text(&text, a, radix, 10);
                         bigfloat_release(text);
                     },
                     forty ? "libvesk: bigfloat_to_text: radix 40 is outside 2..36"
                           : "libvesk: bigfloat_to_text: radix 1 is outside 2..36"});
        v.push_back({forty ? "bigfloat_to_radix_int, radix 40" : "bigfloat_to_radix_int, radix 1",
                     [radix](const bigfloat_t *a, const bigfloat_t *) {
                         Big R;
                         int64_t E = 0;
                         bigfloat_to_radix_int(&R, &E, a, radix, 10);
                     },
                     forty ? "libvesk: bigfloat_to_radix_int: radix 40 is outside 2..36"
                           : "libvesk: bigfloat_to_radix_int: radix 1 is outside 2..36"});
    }
    v.push_back({"bigfloat_to_text, n_digits 0",
                 [](const bigfloat_t *a, const bigfloat_t *) {
                     char *text = nullptr;
                     bigfloat_to_text(&text, a, 10, 0);
                     bigfloat_release(text);
                 },
                 "libvesk: bigfloat_to_text: n_digits"});
    v.push_back({"bigfloat_to_radix_int, n 0",
                 [](const bigfloat_t *a, const bigfloat_t *) {
                     Big R;
                     int64_t E = 0;
                     bigfloat_to_radix_int(&R, &E, a, 10, 0);
                 },
                 "libvesk: bigfloat_to_radix_int: n"});

    // The thread setting, on either side of its range.
    for (int n : {0, BIGFLOAT_MAX_THREADS + 1})
        v.push_back({"bigfloat_set_threads, " + std::to_string(n),
                     [n](const bigfloat_t *, const bigfloat_t *) { bigfloat_set_threads(n); },
                     "libvesk: bigfloat_set_threads: n " + std::to_string(n) +
                         " must lie in 1 \\.\\. 1024"});
    return v;
}

const char *operand_name(Operand k) {
    switch (k) {
    case Operand::Zero: return "zero";
    case Operand::Inf: return "infinity";
    case Operand::NaN: return "NaN";
    default: return "finite";
    }
}

TEST(ContractDeath, EveryCheckNamesItsFunction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<ContractCase> table = cases();
    const Operand kinds[] = {Operand::Finite, Operand::Zero, Operand::Inf, Operand::NaN};
    for (const ContractCase &c : table) {
        for (Operand ka : kinds) {
            // The second operand is finite, or as special as the first.
            for (Operand kb : {Operand::Finite, ka}) {
                SCOPED_TRACE(c.what + ", operands " + operand_name(ka) + " and " +
                             operand_name(kb));
                const Big a = operand(ka), b = operand(kb);
                EXPECT_DEATH(c.call(&a, &b), c.message);
                if (ka == Operand::Finite) break;
            }
        }
    }
}

// A valid call next to each checked one: the largest valid precision and every valid mode
// pass the checks (PREC_INF only where an exact result is finite).
TEST(Contract, ValidArgumentsPass) {
    Big a = big_from_text("0x1.5555p3"), b = big_from_text("-3"), r;
    for (uint32_t mode : ALL_MODES) {
        EXPECT_GE(bigfloat_add(&r, &a, &b, PREC_INF, mode | FLAG_EXP_RANGE(63)), 0);
        EXPECT_GE(bigfloat_sub(&r, &a, &b, 1, mode | FLAG_SUBNORMAL), 0);
        EXPECT_GE(bigfloat_addsub(&r, &a, &b, PREC_INF, mode, 1), 0);
        EXPECT_GE(bigfloat_add_si(&r, &a, -1, PREC_INF, mode), 0);
        EXPECT_GE(bigfloat_mul(&r, &a, &b, PREC_INF, mode), 0);
        EXPECT_GE(bigfloat_mul_ui(&r, &a, 3, 1, mode), 0);
        bigfloat_set(&r, &a);
        EXPECT_GE(bigfloat_round_raw(&r, PREC_INF, mode), 0);
        EXPECT_GE(bigfloat_round(&r, -5, mode, r->limb_count), 0);
        EXPECT_GE(bigfloat_sqrt(&r, &a, 1, mode | FLAG_SUBNORMAL), 0);
        EXPECT_GE(bigfloat_sqrt(&r, &a, 1000, mode | FLAG_EXP_RANGE(63)), 0);
        for (int radix : {2, 4, 8, 16, 32})
            EXPECT_GE(bigfloat_set_str(&r, "-1.1", radix, PREC_INF, mode), 0) << radix;
        EXPECT_GE(bigfloat_set_str(&r, "1.1", 36, 1, mode), 0);
        EXPECT_GE(bigfloat_set_str(&r, "1.1", 2, 1, mode), 0);
    }
}

} // namespace
