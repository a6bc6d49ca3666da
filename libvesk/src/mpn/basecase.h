// The quadratic products under the recursive ones: rows of multiply-and-add, one operand limb
// per row. Internal to the limb layer.
#ifndef VESK_MPN_BASECASE_H
#define VESK_MPN_BASECASE_H

#include <stdint.h>

#include "base/base.h"

namespace vesk {

// Products whose longer operand has up to this many limbs run on rows unrolled for its length.
inline constexpr uint64_t FIXED_PRODUCT_MAX_LIMBS = 31;

// rp[0 .. an + bn) = a * b for an >= bn >= 1; rp must not overlap ap or bp. The rows run on
// mulx with the two carry chains of adcx and adox where the processor has ADX.
void mul_basecase(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn);
// The same without the unrolled rows: rows whose loop serves any length (for the tests and the
// benchmarks that set the two apart).
void mul_basecase_rows(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                       uint64_t bn);
// rp[0 .. 2n) = a^2 for n >= 1: the products below the diagonal once, doubled, plus the
// squares of the limbs. rp must not overlap ap.
void sqr_basecase(limb_t *rp, const limb_t *ap, uint64_t n);

// The same products on plain 128-bit arithmetic, whatever the processor has (for the tests
// of the path that the ADX check turns away from).
void mul_basecase_portable(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                           uint64_t bn);
void sqr_basecase_portable(limb_t *rp, const limb_t *ap, uint64_t n);

// Whether this processor runs the ADX rows.
bool basecase_has_adx();

} // namespace vesk

#endif // VESK_MPN_BASECASE_H
