// PLACEHOLDER until the NTT product lands: a plain schoolbook product with ntt_mul's contract,
// so that multiplication links and stays exact.
#include "ntt.h"

void ntt_mul(bigfloat_t *res, const limb_t *a, uint64_t a_len, const limb_t *b, uint64_t b_len,
             int) {
    uint64_t n = a_len + b_len;
    limb_t *d = (limb_t *)vesk_realloc(nullptr, n * sizeof(limb_t));
    for (uint64_t i = 0; i < a_len; i++) d[i] = 0;
    for (uint64_t j = 0; j < b_len; j++) {
        limb_t carry = 0;
        for (uint64_t i = 0; i < a_len; i++) {
            u128 t = (u128)a[i] * b[j] + d[i + j] + carry;
            d[i + j] = (limb_t)t;
            carry = (limb_t)(t >> 64);
        }
        d[j + a_len] = carry;
    }
    bigfloat_resize(res, 0);
    res->limbs = d;
    res->limb_count = n;
}
