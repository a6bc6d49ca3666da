/* libvesk from C: 1/sqrt(2) and 355/113 to a chosen number of significant digits in a chosen
 * radix.
 *
 *   c_example [digits [radix]]      (defaults: 50 digits, radix 10; radix 2 to 36)
 *
 * Build against an installed libvesk with
 *   cc c_example.c $(pkg-config --cflags --libs libvesk) -o c_example
 */
#include <stdio.h>
#include <stdlib.h>

#include <libvesk.h>

/* Bits enough for digits digits of the radix, and 64 more, so that the digits of the binary
 * value, which the text truncates, are those of the exact value. */
static uint64_t precision_for(uint64_t digits, int radix) {
    uint64_t bits_per_digit = 1;
    while ((1u << bits_per_digit) < (unsigned)radix) bits_per_digit++;
    return digits * bits_per_digit + 64;
}

static void print_number(const char *label, const bigfloat_t *x, int radix, uint64_t digits) {
    char *text;
    bigfloat_to_text(&text, x, radix, digits);
    printf("%s = %s\n", label, text);
    bigfloat_release(text);
}

int main(int argc, char **argv) {
    long long digits = argc > 1 ? atoll(argv[1]) : 50;
    int radix = argc > 2 ? atoi(argv[2]) : 10;
    if (digits < 1 || radix < 2 || radix > 36) {
        fprintf(stderr, "usage: c_example [digits [radix]]   (digits >= 1, radix 2 to 36)\n");
        return 1;
    }
    uint64_t prec = precision_for((uint64_t)digits, radix);

    bigfloat_t two, root, a, b, quotient;
    bigfloat_init(&two);
    bigfloat_init(&root);
    bigfloat_init(&a);
    bigfloat_init(&b);
    bigfloat_init(&quotient);

    bigfloat_set_ui(&two, 2);
    bigfloat_rsqrt(&root, &two, prec);
    print_number("1/sqrt(2)", &root, radix, (uint64_t)digits);

    bigfloat_set_ui(&a, 355);
    bigfloat_set_ui(&b, 113);
    bigfloat_div(&quotient, &a, &b, prec, RND_Z);
    print_number("355/113", &quotient, radix, (uint64_t)digits);

    bigfloat_free(&two);
    bigfloat_free(&root);
    bigfloat_free(&a);
    bigfloat_free(&b);
    bigfloat_free(&quotient);
    return 0;
}
