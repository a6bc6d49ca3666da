// libvesk from C++: a quotient of two integers and 1/sqrt(2) to a chosen number of significant
// digits in a chosen radix, the records and the text released by destructors.
//
//   cpp_example numerator denominator [digits [radix]]   (defaults: 50 digits, radix 10)
//
// Build against an installed libvesk with
//   c++ -std=c++17 cpp_example.cpp $(pkg-config --cflags --libs libvesk) -o cpp_example
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <libvesk.h>

namespace {

// A bigfloat_t that releases its limbs when it goes out of scope.
struct number {
    bigfloat_t v;
    number() { bigfloat_init(&v); }
    explicit number(uint64_t x) : number() { bigfloat_set_ui(&v, x); }
    ~number() { bigfloat_free(&v); }
    number(const number &) = delete;
    number &operator=(const number &) = delete;
};

struct text_release {
    void operator()(char *text) const { bigfloat_release(text); }
};

std::string to_text(const number &x, int radix, uint64_t digits) {
    char *raw = nullptr;
    uint64_t length = bigfloat_to_text(&raw, &x.v, radix, digits);
    std::unique_ptr<char, text_release> text(raw);
    return std::string(text.get(), length);
}

// Bits enough for the digits, and 64 more so that the truncated text shows the exact digits.
uint64_t precision_for(uint64_t digits, int radix) {
    uint64_t bits_per_digit = 1;
    while ((1u << bits_per_digit) < (unsigned)radix) bits_per_digit++;
    return digits * bits_per_digit + 64;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cpp_example numerator denominator [digits [radix]]\n");
        return 1;
    }
    uint64_t numerator = std::strtoull(argv[1], nullptr, 10);
    uint64_t denominator = std::strtoull(argv[2], nullptr, 10);
    long long digits = argc > 3 ? std::atoll(argv[3]) : 50;
    int radix = argc > 4 ? std::atoi(argv[4]) : 10;
    if (digits < 1 || radix < 2 || radix > 36) {
        std::fprintf(stderr, "cpp_example: digits must be at least 1, radix 2 to 36\n");
        return 1;
    }
    uint64_t prec = precision_for((uint64_t)digits, radix);

    number a(numerator), b(denominator), quotient;
    int status = bigfloat_div(&quotient.v, &a.v, &b.v, prec, RND_Z);
    std::string q = to_text(quotient, radix, (uint64_t)digits);
    std::printf("%s/%s = %s%s\n", argv[1], argv[2], q.c_str(),
                status & ST_DIVIDE_ZERO ? " (division by zero)"
                : status & ST_INEXACT   ? " (inexact)"
                                        : " (exact)");

    number two(2), root;
    bigfloat_rsqrt(&root.v, &two.v, prec);
    std::printf("1/sqrt(2) = %s\n", to_text(root, radix, (uint64_t)digits).c_str());
    return 0;
}
