// Digit text: a bigfloat_t becomes its first n_digits digits in a radix from 2 to 36,
// truncated, in fixed notation ("3.1415", "0.000976", "100") or exponent notation ("1.00e6",
// "4.00p-32", "1.0@10"), as a NUL-terminated block that the caller releases. The text is
// built in a growable byte buffer; the digits of a radix that is not a power of two come from
// the fraction tree in base radix^k, or when it declines from the exact conversion of the
// integer of the digits; those of a power of two come straight from the bits.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/pool.h"
#include "mpn/residue.h"
#include "vesk_internal.h"

using namespace vesk;

// floor(64 / log2(radix)): the digits one limb holds, index radix - 2.
const uint8_t vesk::radix_digits_per_limb[35] = {
    64, 40, 32, 27, 24, 22, 21, 20, 19, 18, 17, 17, 16, 16, 16, 15, 15, 15,
    14, 14, 14, 14, 13, 13, 13, 13, 13, 13, 13, 12, 12, 12, 12, 12, 12,
};

static const char DIGIT_CHARS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Texts up to this length are formatted once on the stack.
static const int FMT_LOCAL_BYTES = 128;
// Room for an exponent: a marker and a signed 64-bit decimal.
static const uint64_t EXPONENT_TEXT_BYTES = 24;

// ---- Byte buffer ------------------------------------------------------------------------

// The allocation a growth to new_size asks for: at least half as much again as now, so that
// appending costs amortised linear time.
static uint64_t grown_capacity(const bytebuf_t *s, uint64_t new_size) {
    uint64_t grown = s->capacity + s->capacity / 2;
    return grown > new_size ? grown : new_size;
}

int vesk::bytebuf_reserve(bytebuf_t *s, uint64_t new_size) {
    if (s->capacity >= new_size) return 0;
    if (s->failed) return -1;
    uint64_t size = grown_capacity(s, new_size);
    void *block = s->realloc_fn(s->realloc_arg, s->data, size);
    if (!block) {
        s->failed = 1;
        return -1;
    }
    s->data = (uint8_t *)block;
    s->capacity = size;
    return 0;
}

int vesk::bytebuf_append(bytebuf_t *s, const void *bytes, uint64_t len) {
    if (s->length + len > s->capacity && bytebuf_reserve(s, s->length + len) != 0) return -1;
    if (len == 0) return 0;
    std::memcpy(s->data + s->length, bytes, len);
    s->length += len;
    return 0;
}

int vesk::bytebuf_append_byte(bytebuf_t *s, uint8_t c) { return bytebuf_append(s, &c, 1); }

int vesk::bytebuf_append_str(bytebuf_t *s, const char *str) {
    return bytebuf_append(s, str, std::strlen(str));
}

int vesk::bytebuf_append_fmt(bytebuf_t *s, const char *format, ...) {
    char local[FMT_LOCAL_BYTES];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args); // a long text is formatted a second time, in place
    int len = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    int result = 0;
    if (len < 0) {
        result = -1;
    } else if (len < FMT_LOCAL_BYTES) {
        result = bytebuf_append(s, local, (uint64_t)len);
    } else if (bytebuf_reserve(s, s->length + (uint64_t)len + 1) != 0) {
        result = -1;
    } else {
        std::vsnprintf((char *)s->data + s->length, s->capacity - s->length, format, again);
        s->length += (uint64_t)len;
    }
    va_end(again);
    return result;
}

// ---- Digits -------------------------------------------------------------------------------

// Appends digit runs with the radix point in front of digit dot_pos.
typedef struct digit_sink_t {
    bytebuf_t *s;
    uint64_t n_digits;
    uint64_t dot_pos;
    uint64_t done; // digits appended so far
} digit_sink_t;

static void sink_digits(digit_sink_t *w, const char *digits, uint64_t count) {
    while (count > 0) {
        if (w->done == w->dot_pos) bytebuf_append_byte(w->s, '.');
        uint64_t limit = w->done < w->dot_pos ? w->dot_pos : w->n_digits;
        uint64_t run = limit - w->done < count ? limit - w->done : count;
        bytebuf_append(w->s, digits, run);
        digits += run;
        count -= run;
        w->done += run;
    }
}

// "00" to "99".
static const char DIGIT_PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930"
                                  "31323334353637383940414243444546474849505152535455565758596061"
                                  "62636465666768697071727374757677787980818283848586878889909192"
                                  "93949596979899";

// The eight digits of v < 10^8: two halves of four digits, each two pairs, in 32-bit
// arithmetic, the halves independent of each other.
static void eight_decimals(char *out, uint32_t v) {
    const uint32_t hi = v / 10000, lo = v % 10000;
    std::memcpy(out, DIGIT_PAIRS + 2 * (hi / 100), 2);
    std::memcpy(out + 2, DIGIT_PAIRS + 2 * (hi % 100), 2);
    std::memcpy(out + 4, DIGIT_PAIRS + 2 * (lo / 100), 2);
    std::memcpy(out + 6, DIGIT_PAIRS + 2 * (lo % 100), 2);
}

// The k digits of v < radix^k, most significant first, leading zeros included.
static void limb_to_digits(char *out, limb_t v, unsigned radix, unsigned k) {
    if (radix == 10) { // k = 19: 3 + 8 + 8 digits
        const limb_t top = v / 10000000000000000, rest = v % 10000000000000000;
        out[0] = (char)('0' + top / 100);
        std::memcpy(out + 1, DIGIT_PAIRS + 2 * (top % 100), 2);
        eight_decimals(out + 3, (uint32_t)(rest / 100000000));
        eight_decimals(out + 11, (uint32_t)(rest % 100000000));
        return;
    }
    for (unsigned i = k; i-- > 0; v /= radix) out[i] = DIGIT_CHARS[v % radix];
}

// With threads, a text of at least twice this many digits from limbs is written in blocks
// as pieces of the pool; below it a block (tens of microseconds) no longer pays a hand-over.
static const uint64_t TEXT_BLOCK_MIN_DIGITS = (uint64_t)1 << 16;

// Digits d0 .. d1 - 1 of the string of T[0 .. n_limbs) (base radix^k, least significant
// first) that begins at digit skip of its top limb, into out.
static void limb_digits_range(char *out, const limb_t *T, uint64_t n_limbs, int radix,
                              uint64_t skip, uint64_t d0, uint64_t d1) {
    const unsigned k = radix_digits_per_limb[radix - 2];
    char group[64];
    for (uint64_t d = d0; d < d1;) {
        const uint64_t pos = d + skip, first = pos % k;
        const uint64_t run = k - first < d1 - d ? k - first : d1 - d;
        limb_to_digits(group, T[n_limbs - 1 - pos / k], (unsigned)radix, k);
        std::memcpy(out, group + first, run);
        out += run;
        d += run;
    }
}

// The first count digits of that string appended to w straight into its buffer, in blocks
// that run as pieces of the pool, with the radix point where the sink puts it; false, with
// nothing appended, when the buffer cannot grow.
static bool sink_in_blocks(digit_sink_t *w, const limb_t *T, uint64_t n_limbs, int radix,
                           uint64_t skip, uint64_t count) {
    const bool dot = w->dot_pos >= w->done && w->dot_pos < w->done + count;
    const uint64_t before_dot = dot ? w->dot_pos - w->done : count;
    bytebuf_t *s = w->s;
    if (bytebuf_reserve(s, s->length + count + (dot ? 1 : 0)) != 0) return false;
    char *text = (char *)s->data + s->length;
    const uint64_t most = count / TEXT_BLOCK_MIN_DIGITS;
    const uint64_t blocks = (uint64_t)pool_threads() < most ? (uint64_t)pool_threads() : most;
    parallel_invoke((int64_t)blocks, [&](int64_t b) {
        const uint64_t d0 = count * (uint64_t)b / blocks, d1 = count * (uint64_t)(b + 1) / blocks;
        const uint64_t mid = d0 < before_dot ? (d1 < before_dot ? d1 : before_dot) : d0;
        if (d0 < mid) limb_digits_range(text + d0, T, n_limbs, radix, skip, d0, mid);
        if (mid < d1) limb_digits_range(text + mid + 1, T, n_limbs, radix, skip, mid, d1);
    });
    if (dot) text[before_dot] = '.';
    s->length += count + (dot ? 1 : 0);
    w->done += count;
    return true;
}

// The digits of T[0 .. n_limbs) (base radix^k, least significant first) from digit skip of
// its top limb on, until w holds all its digits.
static void sink_radix_limbs(digit_sink_t *w, const limb_t *T, uint64_t n_limbs, int radix,
                             uint64_t skip) {
    const unsigned k = radix_digits_per_limb[radix - 2];
    const uint64_t available = k * n_limbs - skip, left = w->n_digits - w->done;
    const uint64_t count = available < left ? available : left;
    if (pool_threads() > 1 && count >= 2 * TEXT_BLOCK_MIN_DIGITS &&
        sink_in_blocks(w, T, n_limbs, radix, skip, count))
        return;
    char group[64];
    for (uint64_t j = n_limbs; j-- > 0 && w->done < w->n_digits;) {
        limb_to_digits(group, T[j], (unsigned)radix, k);
        const uint64_t left = w->n_digits - w->done;
        sink_digits(w, group + skip, k - skip < left ? k - skip : left);
        skip = 0;
    }
}

static void put_digits_converted(digit_sink_t *w, const bigfloat_t *a, int radix) {
    unsigned k = radix_digits_per_limb[radix - 2];
    limb_t limb_radix = 1;
    for (unsigned i = 0; i < k; i++) limb_radix *= (limb_t)radix;
    uint64_t limb_radix_bits = 64 - (uint64_t)limb_clz(limb_radix); // not a power of two
    uint64_t n_limbs = (w->n_digits + k - 1) / k;

    bigfloat_t T;
    bigfloat_init(&T);
    bigfloat_resize(&T, n_limbs);
    uint64_t levels = n_limbs <= 1 ? 0 : 64 - (uint64_t)limb_clz(n_limbs - 1);
    uint64_t cache_len = 2 * levels + 4;
    bigfloat_t *cache = (bigfloat_t *)vesk_realloc(nullptr, cache_len * sizeof(bigfloat_t));
    std::memset((void *)cache, 0, cache_len * sizeof(bigfloat_t));
    to_radix_limbs(cache, T.limbs, a, n_limbs, 0, n_limbs, limb_radix, limb_radix_bits);
    // a is an integer: its mantissa times 2^(exponent - 64 limb_count), which is exact
    const int64_t a_shift = a->limb_count ? a->exponent - 64 * (int64_t)a->limb_count : 0;
    check_conversion(T.limbs, n_limbs, limb_radix, a->limbs, a->limb_count, a_shift);
    for (uint64_t i = 0; i < cache_len; i++) bigfloat_free(&cache[i]);
    vesk_dealloc(cache);
    sink_radix_limbs(w, T.limbs, n_limbs, radix, k * n_limbs - w->n_digits);
    bigfloat_free(&T);
}

static void put_digits_binary(digit_sink_t *w, const bigfloat_t *a, int radix) {
    unsigned b = (unsigned)limb_ctz((limb_t)radix);
    unsigned k = 64 / b;
    bool zero = a->limb_count == 0;
    int64_t top = zero ? 0 : 64 * (int64_t)a->limb_count - a->exponent + (int64_t)(b * w->n_digits);
    char group[64];
    for (uint64_t g = 1; w->done < w->n_digits; g++) {
        limb_t bits = zero ? 0 : mant_window64(a, top - (int64_t)(g * k * b));
        for (unsigned j = 0; j < k; j++)
            group[j] = DIGIT_CHARS[(bits >> (b * (k - 1 - j))) & (limb_t)(radix - 1)];
        uint64_t left = w->n_digits - w->done;
        sink_digits(w, group, left < k ? left : k);
    }
}

void vesk::put_digits(bytebuf_t *s, const bigfloat_t *a, int radix, uint64_t n_digits,
                uint64_t dot_pos) {
    digit_sink_t w = {s, n_digits, dot_pos, 0};
    if ((radix & (radix - 1)) == 0) put_digits_binary(&w, a, radix);
    else put_digits_converted(&w, a, radix);
}

// ---- Text -----------------------------------------------------------------------------------

// The text's buffer grows through the out-of-memory handler, which does not return on failure:
// a text cut short by a failed growth would pass for a shorter number.
static void *realloc_or_handler(void *, void *block, uint64_t size) {
    return vesk_realloc(block, size);
}

static void put_exponent(bytebuf_t *s, int radix, int64_t E) {
    bytebuf_reserve(s, s->length + EXPONENT_TEXT_BYTES);
    if (radix == 2 || radix == 4 || radix == 8 || radix == 16) {
        int64_t log2_radix = limb_ctz((limb_t)radix);
        bytebuf_append_fmt(s, "p%" PRId64, log2_radix * (E - 1));
    } else {
        bytebuf_append_fmt(s, "%c%" PRId64, radix <= 10 ? 'e' : '@', E - 1);
    }
}

// The digits of a finite a placed with E (sign already written): fixed notation when the point
// falls within them or up to five zeros before them, else exponent notation. put(w) writes
// the n_digits digits into the sink w.
template <typename Digits>
static void put_placed(bytebuf_t *s, int radix, uint64_t n_digits, int64_t E, Digits put) {
    const int64_t n = (int64_t)n_digits;
    uint64_t dot_pos = 1;
    if (E >= -5 && E <= 0) {
        bytebuf_append(s, "0.", 2);
        bytebuf_append(s, "00000", (uint64_t)-E);
        dot_pos = n_digits;
    } else if (E > 0 && E <= n) {
        dot_pos = (uint64_t)E;
    }
    bytebuf_reserve(s, s->length + n_digits + (dot_pos < n_digits ? 1 : 0));
    digit_sink_t w = {s, n_digits, dot_pos, 0};
    put(&w);
    if (!(E >= -5 && E <= n)) put_exponent(s, radix, E);
}

// Whether the digits of |a| should come from the fraction tree: not when its expansion ends
// within them (or a limb of digits after them), where the zeros that follow would fail the
// tree's test and the exact path would run anyway. An integer's digits end at its units; a
// fraction of s bits after the point ends s / log2(radix) digits after it when the radix is
// even, and never when it is odd.
static bool fraction_tree_pays(const bigfloat_t *a, int radix, uint64_t n_digits) {
    const uint64_t k = radix_digits_per_limb[radix - 2];
    uint64_t low = 0;
    while (a->limbs[low] == 0) low++;
    const __int128 fraction_bits = 64 * (__int128)a->limb_count - a->exponent - 64 * (__int128)low -
                                   limb_ctz(a->limbs[low]);
    __int128 digits_end = log2_radix_scale(a->exponent - 1, radix, true, false) + 1;
    if (fraction_bits > 0) {
        const int two_bits = limb_ctz((limb_t)radix);
        if (two_bits == 0) return true;
        digits_end += (fraction_bits + two_bits - 1) / two_bits;
    }
    return digits_end > (__int128)(n_digits + 2 * k);
}

static void put_finite(bytebuf_t *s, const bigfloat_t *a, int radix, uint64_t n_digits) {
    bigfloat_t magnitude = *a; // borrows a's limbs, read only
    magnitude.sign = 0;
    int64_t E = 0;
    const bool binary = (radix & (radix - 1)) == 0;
    if (!binary && a->limb_count != 0 && fraction_tree_pays(&magnitude, radix, n_digits)) {
        const uint64_t k = radix_digits_per_limb[radix - 2];
        const uint64_t m = (n_digits + k - 1) / k;
        limb_t *digits = (limb_t *)vesk_realloc(nullptr, 8 * m);
        const bool done = fraction_to_radix_limbs(digits, &E, &magnitude, radix, m);
        if (done) put_placed(s, radix, n_digits, E, [&](digit_sink_t *w) {
            sink_radix_limbs(w, digits, m, radix, 0);
        });
        vesk_dealloc(digits);
        if (done) return;
    }
    bigfloat_t R;
    bigfloat_init(&R);
    bigfloat_to_radix_int(&R, &E, &magnitude, radix, n_digits);
    put_placed(s, radix, n_digits, E, [&](digit_sink_t *w) {
        if (binary) put_digits_binary(w, &R, radix);
        else put_digits_converted(w, &R, radix);
    });
    bigfloat_free(&R);
}

uint64_t bigfloat_to_text(char **text, const bigfloat_t *a, int radix, uint64_t n_digits) {
    vesk_check_radix("bigfloat_to_text", radix);
    if (n_digits == 0) vesk_arg_failed("bigfloat_to_text", "n_digits 0 must be at least 1");
    bytebuf_t s;
    std::memset(&s, 0, sizeof s);
    s.realloc_fn = realloc_or_handler;
    bool special = a->limb_count == 0;
    if (special && a->exponent == EXP_NAN) {
        bytebuf_append(&s, "NaN", 3);
    } else {
        if (a->sign) bytebuf_append(&s, "-", 1);
        if (special && a->exponent == EXP_INF) bytebuf_append(&s, "Inf", 3);
        else put_finite(&s, a, radix, n_digits);
    }
    bytebuf_append(&s, "", 1);
    *text = (char *)s.data;
    return s.length - 1;
}
