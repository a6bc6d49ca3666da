// The NTT product of limb arrays: rp = a * b exactly, in an + bn limbs. It chooses the number
// of moduli, the chunk width and the transform length (a power of two, or one plus a half or
// a quarter of it), packs both operands into residue vectors, convolves them modulo each prime
// and rebuilds the product by CRT into rp. A long a
// against a much shorter b is cut into pieces, each multiplied by b's spectrum, which is
// transformed once; a square transforms its one operand once. Until the product is written rp
// is work space where it can be, so that the memory a product needs on top of its operands and
// result stays small. A work buffer that cannot be allocated goes to the out-of-memory
// handler. The context needs no set-up, and any number of threads may multiply at once.

#include "base/pool.h"
#include "mpn/mpn.h"
#include "ntt/vec.h"

namespace vesk {


// The starting chunk width for a cap: two chunks and a few bits of sum must fit under it.
static unsigned widest_chunk(int cap) {
    unsigned w = (unsigned)(cap - 4) / 2;
    return w < CHUNK_BITS_MAX ? w : CHUNK_BITS_MAX;
}

// The smallest k with 2^k >= n_chunks.
static int transform_log2(uint64_t n_chunks) {
    return n_chunks <= 1 ? 0 : 64 - __builtin_clzll(n_chunks - 1);
}

static int cap_of(int mod_count) { return ntt_ctx().product_bits[NTT_MODULUS_COUNT - mod_count]; }

// A chunk wider than two packing pieces costs a third piece per modulus, and more positions in
// the CRT; narrow it when the transform stays as long as it is.
static unsigned narrowed_chunk(unsigned chunk_bits, uint64_t points, uint64_t total_bits) {
    if (chunk_bits > PACK_TWO_PIECES_BITS && PACK_TWO_PIECES_BITS * points >= total_bits)
        return PACK_TWO_PIECES_BITS;
    return chunk_bits;
}

// ---- The cost model of a plan -----------------------------------------------------------------
// Nanoseconds on one core, fitted to the measured kernels, packing and CRT: a transform per
// point and modulus (the pointwise product rides in the inverse), the packing per chunk
// (reading the limbs, then one reduction per modulus), the CRT per point (Garner's steps and
// Horner's products grow as the square of the moduli count) and adding a piece's low limbs
// into the result.
static const int ONE_KERNEL_LOG2_MAX = 16;
// Beyond one in-place kernel the column passes add their own sweep, and each further doubling
// reaches further out in memory.
double ntt_transform_ns(int len_log2) {
    const double split = len_log2 > ONE_KERNEL_LOG2_MAX ? 0.2 + 0.25 * (len_log2 - 17) : 0.0;
    return 0.19 * len_log2 + 0.25 + split;
}
double ntt_pack_ns(int mod_count) { return 1.0 + 0.5 * mod_count; }
double ntt_crt_ns(int mod_count) { return 0.9 * mod_count * mod_count; }
static const double ADD_LIMB_NS = 0.5;

static double chunks_of(uint64_t limbs, unsigned chunk_bits) {
    return 64.0 * (double)limbs / chunk_bits;
}

// One convolution of a and b: three transforms per modulus, two for a square.
static double whole_cost(const ntt_params_t &p, uint64_t an, uint64_t bn, bool square) {
    const int L = p.len_log2 < NTT_TRANSFORM_LOG2_MIN ? NTT_TRANSFORM_LOG2_MIN : p.len_log2;
    const int K = p.mod_count;
    const double t = ntt_transform_ns(L);
    double per_point = (square ? 2 : 3) * K * t;
    double pack = chunks_of(square ? an : an + bn, p.chunk_bits) * ntt_pack_ns(K);
    return (per_point + ntt_crt_ns(K)) * (double)((uint64_t)1 << L) + pack;
}

int ntt_choose_params(uint64_t product_len, ntt_params_t *out) {
    // Far beyond the longest transform; refused before 64 * product_len can wrap.
    if (product_len > UINT64_MAX >> 8) return 0;
    uint64_t total_bits = 64 * product_len;
    double best_cost = 0;
    ntt_params_t best = {0, 0, 0};
    for (int mod_count = 3; mod_count <= NTT_MODULUS_COUNT; mod_count++) {
        int cap = cap_of(mod_count);
        // Only the widest fitting chunk of each moduli count is a candidate: a narrower one
        // would only need a longer transform.
        for (unsigned chunk_bits = widest_chunk(cap); chunk_bits > 0; chunk_bits--) {
            uint64_t n_chunks = (total_bits + chunk_bits - 1) / chunk_bits;
            int len_log2 = transform_log2(n_chunks);
            if (len_log2 > NTT_ROOT_LOG2_MAX) break;
            if (2 * (int)chunk_bits + len_log2 > cap) continue;
            const ntt_params_t p = {mod_count, len_log2, chunk_bits};
            const double cost = whole_cost(p, product_len, 0, false);
            if (best.chunk_bits == 0 || cost < best_cost) {
                best_cost = cost;
                best = p;
            }
            break;
        }
    }
    if (best.chunk_bits == 0) return 0;
    best.chunk_bits = narrowed_chunk(best.chunk_bits, (uint64_t)1 << best.len_log2, total_bits);
    *out = best;
    return 1;
}

// ---- Lengths between the powers of two ----------------------------------------------------------
// A product of at most N + M coefficients, N = 2^L and M = N/2 or N/4, is a cyclic convolution
// of N points (the product mod x^N - 1) and one of M points (mod x^M - z, twisted), joined as
// in docs/algorithms.md. The shortest second convolution: below it the folds cost more than
// the points they save.
static const int TAIL_LOG2_MIN = 4;
// Up to one kernel of 2^15 points the transforms run from the caches and the folds weigh more
// than the model says: measured 5-8 % slower than the power of two from 10^4 to 3 * 10^4 limbs
// a side, faster from 5 * 10^4.
static const int CHOSEN_SPLIT_LOG2_MIN = 16;

// Folding both operands and twisting them, and untwisting and joining the result, per point of
// the second convolution and modulus.
static const double SPLIT_NS = 1.5;

static double truncated_cost(const ntt_plan_t &plan, uint64_t an, uint64_t bn, bool square) {
    const int L = plan.p.len_log2, tail = plan.tail_log2, K = plan.p.mod_count;
    const double n = (double)((uint64_t)1 << L), m = (double)((uint64_t)1 << tail);
    const double transforms = (square ? 2 : 3) * K * (ntt_transform_ns(L) * n + ntt_transform_ns(tail) * m);
    const double split = (square ? 2 : 3) * K * SPLIT_NS * m;
    const double pack = chunks_of(square ? an : an + bn, plan.p.chunk_bits) * ntt_pack_ns(K);
    return transforms + split + ntt_crt_ns(K) * (n + m) + pack;
}

// The whole product in 2^L + 2^(L - tail_shift) points modulo mod_count primes, with the
// widest chunk whose coefficients fit; 0 when the product needs more points or as few as 2^L.
int ntt_truncated_plan(uint64_t an, uint64_t bn, bool square, int mod_count, int tail_shift,
                       ntt_plan_t *plan) {
    if (mod_count < 3 || mod_count > NTT_MODULUS_COUNT || tail_shift < 1 || tail_shift > 2 ||
        an + bn > UINT64_MAX >> 8)
        return 0;
    const uint64_t total_bits = 64 * (an + bn);
    const int cap = cap_of(mod_count);
    // The widest chunk that fits takes the shortest length; one bit narrower may need the
    // next length, and fit where the first did not.
    int first_L = -1;
    for (unsigned w = widest_chunk(cap); w > 0; w--) {
        const uint64_t n_chunks = (total_bits + w - 1) / w;
        // 2^L < n_chunks <= 2^(L + 1); the twist needs a root of order 2^(L + 1). A
        // coefficient is a sum of at most min(a's chunks, b's chunks) <= (N + M + 1) / 2 < 2^L
        // products of two chunks.
        const int L = transform_log2(n_chunks) - 1, tail = L - tail_shift;
        if (L + 1 > NTT_ROOT_LOG2_MAX) return 0;
        if (2 * (int)w + L > cap) continue;
        if (first_L < 0) first_L = L;
        if (L > first_L + 1) return 0;
        if (tail < TAIL_LOG2_MIN || n_chunks > ((uint64_t)1 << L) + ((uint64_t)1 << tail))
            continue;
        const uint64_t points = ((uint64_t)1 << L) + ((uint64_t)1 << tail);
        plan->p = {mod_count, L, narrowed_chunk(w, points, total_bits)};
        plan->piece_limbs = an;
        plan->pieces = 1;
        plan->square = square;
        plan->tail_log2 = tail;
        return 1;
    }
    return 0;
}

// b transformed once, then each piece: its packing, two transforms and the pointwise product
// per modulus, the CRT and the addition into the result.
static double pieces_cost(const ntt_plan_t &plan, uint64_t an, uint64_t bn) {
    const int L = plan.p.len_log2, K = plan.p.mod_count;
    const double points = (double)((uint64_t)1 << L), t = ntt_transform_ns(L);
    double once = K * t * points;
    double each = (2 * K * t + ntt_crt_ns(K)) * points + ADD_LIMB_NS * bn;
    double pack = chunks_of(an + bn, plan.p.chunk_bits) * ntt_pack_ns(K);
    return once + (double)plan.pieces * each + pack;
}

int ntt_cut_plan(uint64_t an, uint64_t bn, int mod_count, int L, ntt_plan_t *plan) {
    if (mod_count < 3 || mod_count > NTT_MODULUS_COUNT || L < NTT_TRANSFORM_LOG2_MIN ||
        L > NTT_ROOT_LOG2_MAX)
        return 0;
    int w = (cap_of(mod_count) - L) / 2;
    if (w > (int)CHUNK_BITS_MAX) w = CHUNK_BITS_MAX;
    if (w < 1) return 0;
    uint64_t fit = ((uint64_t)w << L) / 64; // limbs of product that one convolution holds
    if (fit <= bn) return 0;
    uint64_t pieces = (an + (fit - bn) - 1) / (fit - bn);
    uint64_t piece_limbs = (an + pieces - 1) / pieces;
    const unsigned chunk_bits =
        narrowed_chunk((unsigned)w, (uint64_t)1 << L, 64 * (piece_limbs + bn));
    plan->p = {mod_count, L, chunk_bits};
    plan->piece_limbs = piece_limbs;
    plan->pieces = pieces;
    plan->square = false;
    plan->tail_log2 = 0;
    return 1;
}

// The doubles of a whole product's work block with room doubles free in the result's array, at
// a power of two or between two.
static uint64_t whole_work_doubles(const ntt_params_t &p, bool square, uint64_t room);
static uint64_t truncated_work_doubles(const ntt_plan_t &plan, uint64_t room);

// A cut holds two sets of residues at once, so it has to win by a margin.
static const double PIECES_MARGIN = 1.05;

int ntt_choose_plan(uint64_t an, uint64_t bn, bool square, ntt_plan_t *out) {
    ntt_plan_t best;
    if (!ntt_choose_params(an + bn, &best.p)) return 0;
    best.piece_limbs = an;
    best.pieces = 1;
    best.square = square;
    double best_cost = whole_cost(best.p, an, bn, square);
    // Every length below the whole product's power of two is open to the cuts.
    const int whole_len_log2 = best.p.len_log2;
    // The lengths between may not take more memory than the power of two: they may trade
    // moduli for points, and memory bounds the longest computations. (rp's room loses less
    // than 64 bytes to alignment.)
    const uint64_t room = an + bn - 8;
    const uint64_t whole_work = whole_work_doubles(best.p, square, room);
    // Far from balance a cut into pieces is measured faster than the model makes the shorter
    // lengths (10^7 x 10^6 limbs: 710 ms in four pieces, 780 ms whole), so they are left out.
    const bool near_balance = square || an < 4 * bn;
    for (int mod_count = 3; near_balance && mod_count <= NTT_MODULUS_COUNT; mod_count++)
        for (int tail_shift = 1; tail_shift <= 2; tail_shift++) {
            ntt_plan_t t;
            if (!ntt_truncated_plan(an, bn, square, mod_count, tail_shift, &t) ||
                t.p.len_log2 < CHOSEN_SPLIT_LOG2_MIN)
                continue;
            if (truncated_work_doubles(t, room) > whole_work) continue;
            const double cost = truncated_cost(t, an, bn, square);
            if (cost < best_cost) {
                best_cost = cost;
                best = t;
            }
        }
    // Pieces of a shorter than b would more than double the points of the CRT; below that, and
    // at lengths too short to hold b, the search is not worth its time on short products.
    if (!square && an >= 2 * bn) {
        const int shortest = transform_log2(64 * bn / CHUNK_BITS_MAX + 1);
        for (int L = shortest < NTT_TRANSFORM_LOG2_MIN ? NTT_TRANSFORM_LOG2_MIN : shortest;
             L < whole_len_log2; L++)
            for (int mod_count = 3; mod_count <= NTT_MODULUS_COUNT; mod_count++) {
                ntt_plan_t cut;
                if (!ntt_cut_plan(an, bn, mod_count, L, &cut) || cut.pieces < 2) continue;
                double cost = pieces_cost(cut, an, bn) * PIECES_MARGIN;
                if (cost < best_cost) {
                    best_cost = cost;
                    best = cut;
                }
            }
    }
    *out = best;
    return 1;
}

double ntt_plan_cost_ns(const ntt_plan_t &plan, uint64_t an, uint64_t bn) {
    if (plan.tail_log2 > 0) return truncated_cost(plan, an, bn, plan.square);
    if (plan.pieces > 1) return pieces_cost(plan, an, bn);
    return whole_cost(plan.p, an, bn, plan.square);
}

// A fresh work buffer costs a page fault for every 4 KiB it touches, which on Linux huge
// pages cut by a factor of three or so; they also spare the column passes, which stride
// across the whole buffer, most of their TLB misses. The hint is only taken for blocks big
// enough to hold whole huge pages.
static const uint64_t HUGE_PAGE_HINT_MIN_BYTES = (uint64_t)4 << 20;

void *ntt_alloc_work(uint64_t bytes) {
    void *block = vesk_alloc_aligned(bytes);
    if (bytes >= HUGE_PAGE_HINT_MIN_BYTES) vesk_advise_huge_pages(block, bytes);
    return block;
}

// ---- Moduli in parallel -------------------------------------------------------------------------
// The convolutions modulo the primes of one product are independent. With more than one thread
// they run as pieces of the pool, in up to min(threads, moduli) groups, group g taking the moduli
// g, g + groups, ...; each group has work vectors of its own. Short transforms are not worth a
// hand-over; long ones (above one kernel) split each convolution's own rows and columns among
// the threads instead, which costs no vectors (measured at 10^7 digits with 8 threads: 110 MB
// against 152 MB with groups, for 10-20 % more time). One thread keeps the plain loop.
static const int PARALLEL_MODULI_LOG2_MIN = 12;
static const int PARALLEL_MODULI_LOG2_MAX = 16;

int ntt_modulus_groups(int mod_count, int len_log2) {
    const int threads = pool_threads();
    if (threads <= 1 || len_log2 < PARALLEL_MODULI_LOG2_MIN || len_log2 > PARALLEL_MODULI_LOG2_MAX)
        return 1;
    return threads < mod_count ? threads : mod_count;
}

// Two moduli at once above one kernel, each splitting its passes among all the threads, fill
// each other's waits at the passes' joins from four threads on; they need a second set of work
// vectors, which only products that already hold every modulus's residues get for a scratch.
int ntt_held_modulus_groups(int mod_count, int len_log2) {
    const int groups = ntt_modulus_groups(mod_count, len_log2);
    if (groups > 1 || len_log2 <= PARALLEL_MODULI_LOG2_MAX || pool_threads() < 4) return groups;
    return mod_count < 2 ? mod_count : 2;
}

// A whole or split-length product holds no spare vectors, so its second group needs one of its
// own. From 2^21 points (the top of the series at 10^8 digits) the work space is small beside
// the run's and two moduli at once save the most. Below, that vector in every product raised
// the peak at 10^7 digits in 8 threads to 1.5 times one thread's: there it is taken only where
// the memory in use leaves it room within the most that was in use at once, so the products
// that set the peak do not raise it further (10^7 digits in 8 threads: about 5 % faster).
static const int OWN_VECTOR_GROUPS_LOG2_MIN = 21;

// own_doubles: what the second group needs of its own; *granted: the bytes of room to give back
// once the product is done (vesk_give_large_room ignores 0).
static int product_modulus_groups(int mod_count, int len_log2, uint64_t own_doubles,
                                  uint64_t *granted) {
    *granted = 0;
    const int groups = ntt_held_modulus_groups(mod_count, len_log2);
    if (groups == 1 || len_log2 <= PARALLEL_MODULI_LOG2_MAX ||
        len_log2 >= OWN_VECTOR_GROUPS_LOG2_MIN)
        return groups;
    const uint64_t bytes = (groups - 1) * own_doubles * sizeof(double);
    if (!vesk_take_large_room(bytes)) return 1;
    *granted = bytes;
    return groups;
}

// ---- One convolution of the whole operands ------------------------------------------------------
namespace {

// One product's shape: the parameters, the transform length (padded up to the kernel's
// shortest), and how b's residues are laid out: all moduli at once as one block for short
// transforms, else one modulus at a time as the convolution's rows.
struct shape_t {
    ntt_params_t p;
    int len_log2;
    uint64_t len;
    int first_mod;
    bool pack_b_once;
    uint64_t blocks, block_len;
};

// The work space: a's residues for every modulus, b's residues (the first head_rows blocks in
// the result's array, the rest after a's), and the convolution's scratch wherever there was
// room. One allocation holds whatever the result's array does not.
struct work_t {
    double *buf_a;
    ntt_rows_t y;
    double *scratch;
};

} // namespace

static shape_t product_shape(const ntt_params_t &p) {
    shape_t s;
    s.p = p;
    s.len_log2 = p.len_log2 < NTT_TRANSFORM_LOG2_MIN ? NTT_TRANSFORM_LOG2_MIN : p.len_log2;
    s.len = (uint64_t)1 << s.len_log2;
    s.first_mod = NTT_MODULUS_COUNT - p.mod_count;
    // Long transforms keep b as one vector, repacked per modulus, to save mod_count - 1
    // vectors of working memory.
    s.pack_b_once = s.len_log2 <= PACK_ALL_LEN_LOG2_MAX;
    s.blocks = s.pack_b_once ? 1 : ntt_convolve_rows(s.len_log2);
    s.block_len = s.pack_b_once ? (uint64_t)p.mod_count * s.len : ntt_convolve_row_len(s.len_log2);
    return s;
}

// The doubles of rp[0 .. rn) from its first 64-byte boundary on: the result is written only
// after the last convolution, so until then they are free. The kernels need 32-byte alignment.
static double *room_in(limb_t *rp, uint64_t rn, uint64_t *room) {
    uintptr_t start = ((uintptr_t)rp + 63) & ~(uintptr_t)63, end = (uintptr_t)(rp + rn);
    *room = start < end ? (end - start) / sizeof(double) : 0;
    return (double *)start;
}

// Vectors carved from rp's room first, in order, whole; what does not fit comes after `first`
// doubles of one allocation. Sizes are rounded to 64 bytes, which keeps every vector aligned.
static const int SPLIT_PARTS_MAX = 3 * NTT_MODULUS_COUNT;

static uint64_t part_len(uint64_t size) { return (size + 7) & ~(uint64_t)7; }

// The doubles of the parts that do not fit in room, taken in order.
static uint64_t parts_beyond(const uint64_t *sizes, int n, uint64_t room, bool *in_room) {
    uint64_t own = 0;
    for (int v = 0; v < n; v++) {
        const uint64_t len = part_len(sizes[v]);
        in_room[v] = len <= room;
        if (in_room[v]) room -= len;
        else own += len;
    }
    return own;
}

static double *carve_work(limb_t *rp, uint64_t rn, uint64_t first, const uint64_t *sizes,
                          double **out, int n) {
    uint64_t room;
    double *at = room_in(rp, rn, &room);
    bool in_room[SPLIT_PARTS_MAX];
    double *block = ntt_alloc_doubles(first + parts_beyond(sizes, n, room, in_room));
    double *next_own = block + first;
    for (int v = 0; v < n; v++) {
        const uint64_t len = part_len(sizes[v]);
        double *&from = in_room[v] ? at : next_own;
        out[v] = from;
        from += len;
    }
    return block;
}

// How much of b's rows and whether the scratch go into room doubles of rp.
// How many of b's rows fit into room doubles of rp.
static uint64_t rows_in_room(const shape_t &s, uint64_t room) {
    return room / s.block_len < s.blocks ? room / s.block_len : s.blocks;
}

static uint64_t head_rows_in(const shape_t &s, uint64_t room, bool *scratch_in_rp) {
    const uint64_t head_rows = rows_in_room(s, room);
    *scratch_in_rp = ntt_convolve_scratch_len(s.len_log2) <= room - head_rows * s.block_len;
    return head_rows;
}

static uint64_t whole_work_doubles(const ntt_params_t &p, bool square, uint64_t room) {
    const shape_t s = product_shape(p);
    const uint64_t scratch_len = ntt_convolve_scratch_len(s.len_log2);
    const uint64_t a_len = (uint64_t)p.mod_count * s.len;
    if (square) return a_len + (scratch_len <= room ? 0 : scratch_len);
    bool scratch_in_rp;
    const uint64_t head_rows = head_rows_in(s, room, &scratch_in_rp);
    return a_len + (s.blocks - head_rows) * s.block_len + (scratch_in_rp ? 0 : scratch_len);
}

static work_t take_work(const shape_t &s, limb_t *rp, uint64_t rn) {
    uint64_t room;
    double *at = room_in(rp, rn, &room);
    bool scratch_in_rp;
    const uint64_t head_rows = head_rows_in(s, room, &scratch_in_rp);
    uint64_t scratch_len = ntt_convolve_scratch_len(s.len_log2);
    uint64_t a_len = (uint64_t)s.p.mod_count * s.len;
    uint64_t tail_len = (s.blocks - head_rows) * s.block_len;
    work_t w;
    w.buf_a = ntt_alloc_doubles(a_len + tail_len + (scratch_in_rp ? 0 : scratch_len));
    w.y = {at, head_rows, w.buf_a + a_len};
    w.scratch = scratch_in_rp ? at + head_rows * s.block_len : w.buf_a + a_len + tail_len;
    return w;
}

// An operand's chunk count (the points that may be nonzero) and how many points its transform
// reads, which is as far as its packing needs to write.
static uint64_t live_of(const shape_t &s, uint64_t n) { return ntt_chunk_count(n, s.p.chunk_bits); }
static uint64_t fill_of(const shape_t &s, uint64_t n) {
    return ntt_forward_read_len(s.len_log2, live_of(s, n));
}

// b's residues modulo prime first_mod + j into y, its head rows and its tail rows apart.
static void pack_b(const shape_t &s, ntt_rows_t y, const limb_t *bp, uint64_t bn, int j) {
    const uint64_t split = y.head_rows * s.block_len, fill = fill_of(s, bn);
    if (split > 0)
        limbs_to_residues_range(y.head, split, bp, bn, s.p.chunk_bits, s.first_mod + j, 1, 0,
                                fill);
    if (split < s.len)
        limbs_to_residues_range(y.tail, s.len - split, bp, bn, s.p.chunk_bits, s.first_mod + j, 1,
                                split, fill > split ? fill - split : 0);
}

static void convolve_all(const shape_t &s, work_t w, uint64_t an, const limb_t *bp,
                         uint64_t bn) {
    double *b_once = w.y.head_rows ? w.y.head : w.y.tail;
    if (s.pack_b_once)
        limbs_to_residues(b_once, s.len, bp, bn, s.p.chunk_bits, s.first_mod, s.p.mod_count,
                          fill_of(s, bn));
    for (int j = 0; j < s.p.mod_count; j++) {
        ntt_rows_t y = w.y;
        if (s.pack_b_once)
            y = {b_once + (uint64_t)j * s.len, 1, nullptr};
        else
            pack_b(s, y, bp, bn, j);
        ntt_convolve_in(w.buf_a + (uint64_t)j * s.len, y, s.len_log2, s.len_log2,
                        s.first_mod + j, w.scratch, live_of(s, an), live_of(s, bn));
    }
}

// The work vectors of convolve_all_grouped in the order they take rp's room: b's residues for
// all moduli (short transforms), or per group b's residues for one modulus, whose rows group 0
// keeps in rp's room as far as they fit and the rest apart; then the scratch of each group.
static int grouped_parts(const shape_t &s, int groups, uint64_t head_rows, uint64_t *sizes) {
    int n = 0;
    if (s.pack_b_once) {
        sizes[n++] = (uint64_t)s.p.mod_count * s.len;
    } else {
        sizes[n++] = head_rows * s.block_len;
        sizes[n++] = s.len - head_rows * s.block_len;
        for (int g = 1; g < groups; g++) sizes[n++] = s.len;
    }
    for (int g = 0; g < groups; g++) sizes[n++] = ntt_convolve_scratch_len(s.len_log2);
    return n;
}

// convolve_all with the moduli in groups, each with b's residues (all at once when short) and
// scratch of its own, laid out by grouped_parts (a is packed by now).
static void convolve_all_grouped(const shape_t &s, double *buf_a, uint64_t an, double *const *vec,
                                 uint64_t head_rows, const limb_t *bp, uint64_t bn, int groups) {
    double *const *scratch = vec + (s.pack_b_once ? 1 : groups + 1);
    if (s.pack_b_once)
        limbs_to_residues(vec[0], s.len, bp, bn, s.p.chunk_bits, s.first_mod, s.p.mod_count,
                          fill_of(s, bn));
    ntt_for_each_modulus(s.p.mod_count, groups, [&](int j, int g) {
        ntt_rows_t y = {vec[0] + (uint64_t)j * s.len, s.blocks, nullptr};
        if (!s.pack_b_once) {
            y = g == 0 ? ntt_rows_t{vec[0], head_rows, vec[1]}
                       : ntt_rows_t{vec[g + 1], s.blocks, nullptr};
            pack_b(s, y, bp, bn, j);
        }
        ntt_convolve_in(buf_a + (uint64_t)j * s.len, y, s.len_log2, s.len_log2, s.first_mod + j,
                        scratch[g], live_of(s, an), live_of(s, bn));
    });
}

static void mul_whole(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn,
                      const ntt_params_t &p) {
    const uint64_t rn = an + bn;
    const shape_t s = product_shape(p);
    uint64_t granted;
    const int groups = product_modulus_groups(
        p.mod_count, s.len_log2, s.len + ntt_convolve_scratch_len(s.len_log2), &granted);
    if (groups > 1) {
        uint64_t sizes[SPLIT_PARTS_MAX];
        double *vec[SPLIT_PARTS_MAX];
        uint64_t room;
        room_in(rp, rn, &room);
        const uint64_t head_rows = rows_in_room(s, room);
        const int n = grouped_parts(s, groups, head_rows, sizes);
        double *buf_a = carve_work(rp, rn, (uint64_t)p.mod_count * s.len, sizes, vec, n);
        limbs_to_residues(buf_a, s.len, ap, an, p.chunk_bits, s.first_mod, p.mod_count,
                          fill_of(s, an));
        convolve_all_grouped(s, buf_a, an, vec, head_rows, bp, bn, groups);
        residues_to_limbs(rp, rn, buf_a, s.len_log2, p.chunk_bits, p.mod_count);
        vesk_free_aligned(buf_a);
        vesk_give_large_room(granted);
        return;
    }
    work_t w = take_work(s, rp, rn);
    // a is packed first: from here on rp is free even when a lies inside it.
    limbs_to_residues(w.buf_a, s.len, ap, an, p.chunk_bits, s.first_mod, p.mod_count,
                      fill_of(s, an));
    convolve_all(s, w, an, bp, bn);
    residues_to_limbs(rp, rn, w.buf_a, s.len_log2, p.chunk_bits, p.mod_count);
    vesk_free_aligned(w.buf_a);
}

// A square: one forward transform per modulus, the scratch in the result's array if it fits.
static void mul_square(limb_t *rp, const limb_t *ap, uint64_t an, const ntt_params_t &p) {
    const uint64_t rn = 2 * an;
    const shape_t s = product_shape(p);
    const int groups = ntt_modulus_groups(p.mod_count, s.len_log2);
    const uint64_t scratch_len = ntt_convolve_scratch_len(s.len_log2) * groups;
    uint64_t room;
    double *at = room_in(rp, rn, &room);
    const uint64_t x_len = (uint64_t)p.mod_count * s.len;
    double *x = ntt_alloc_doubles(x_len + (scratch_len <= room ? 0 : scratch_len));
    double *scratch = scratch_len <= room ? at : x + x_len;
    limbs_to_residues(x, s.len, ap, an, p.chunk_bits, s.first_mod, p.mod_count, fill_of(s, an));
    ntt_for_each_modulus(p.mod_count, groups, [&](int j, int g) {
        double *own = scratch + g * (scratch_len / groups);
        ntt_square_in(x + (uint64_t)j * s.len, s.len_log2, s.len_log2, s.first_mod + j, own,
                      live_of(s, an));
    });
    residues_to_limbs(rp, rn, x, s.len_log2, p.chunk_bits, p.mod_count);
    vesk_free_aligned(x);
}

// ---- Lengths between the powers of two: the product ---------------------------------------------
namespace {

// The constants of one modulus for 2^L + 2^tail points: t of order 2^(L + 1), so that z = t^M
// has z^(N/M) = t^N = -1; the powers z^l and z^l / 2 for l < N/M, centred.
struct split_consts_t {
    uint64_t t, t_inv;
    uint64_t blocks; // N / M
    double z_pow[4], half_z_pow[4];
};

// The work vectors of one group: b's two parts and the scratch of both convolutions.
struct split_work_t {
    double *b_lo, *b_hi, *scratch;
};

} // namespace

static split_consts_t split_consts(int L, int tail, int i) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    split_consts_t sc;
    sc.t = p.roots[0][L + 1];
    sc.t_inv = p.roots[1][L + 1];
    sc.blocks = (uint64_t)1 << (L - tail);
    const uint64_t z = p.roots[0][L + 1 - tail], half = (p.m + 1) / 2;
    uint64_t zl = 1;
    for (uint64_t l = 0; l < sc.blocks; l++, zl = p.mul(zl, z)) {
        sc.z_pow[l] = (double)centred(zl, p.m);
        sc.half_z_pow[l] = (double)centred(p.mul(zl, half), p.m);
    }
    return sc;
}

// s in (-2m, 2m) into [-m, m), -0.0 included.
static inline __m256d fold_x4(__m256d s, __m256d m) {
    return fold_sum_x4(without_negative_zero(s), m);
}

// The powers g^r, r = 0, 1, ..., sixteen at a time in four vectors: each steps by g^16, a chain
// of its own so that the products overlap, and is lifted into [0, m) after each step.
namespace {
struct power_run_t {
    __m256d pw[4], step;

    power_run_t(uint64_t g, int i) {
        const ntt_prime_t &p = ntt_ctx().prime[i];
        alignas(32) double lanes[16];
        uint64_t gr = 1;
        for (int r = 0; r < 16; r++, gr = p.mul(gr, g)) lanes[r] = (double)gr;
        for (int c = 0; c < 4; c++) pw[c] = load4(lanes + 4 * c);
        step = splat((double)gr);
    }
    void advance(vmod_t md) {
        for (int c = 0; c < 4; c++) pw[c] = lift_negative_x4(mul_mod_x4(pw[c], step, md), md.m);
    }
};
} // namespace

// An operand's residues in [0, m), chunks [0, N) at lo and [N, N + M) at hi, become a mod
// (x^N - 1) at lo and a mod (x^M - z) at hi, the latter twisted: coefficient r times t^r.
static void split_operand(double *lo, double *hi, uint64_t M, const split_consts_t &sc, int i) {
    const vmod_t md = vmod(i);
    power_run_t twist(sc.t, i);
    for (uint64_t r0 = 0; r0 < M; r0 += 16, twist.advance(md))
        for (uint64_t c = 0, r = r0; c < 4; c++, r += 4) {
            const __m256d a0 = load4(lo + r), top = load4(hi + r);
            __m256d u = _mm256_sub_pd(a0, top); // x^N = -1 mod x^M - z
            for (uint64_t l = 1; l < sc.blocks; l++) {
                const __m256d zl = mul_mod_x4(load4(lo + l * M + r), splat(sc.z_pow[l]), md);
                u = fold_x4(_mm256_add_pd(u, zl), md.m);
            }
            store4(lo + r, fold_x4(_mm256_add_pd(a0, top), md.m));
            store4(hi + r, mul_mod_x4(u, twist.pw[c], md));
        }
}

// From r1 = c mod (x^N - 1) at lo and r2 / 2 = (c mod (x^M - z)) / 2 at hi, twisted, to c's
// coefficients: q = (r1 mod (x^M - z)) / 2 - r2 / 2 is c's top, and r1 - q its lowest M.
static void join_product(double *lo, double *hi, uint64_t M, const split_consts_t &sc, int i) {
    const vmod_t md = vmod(i);
    power_run_t untwist(sc.t_inv, i);
    for (uint64_t r0 = 0; r0 < M; r0 += 16, untwist.advance(md))
        for (uint64_t c = 0, r = r0; c < 4; c++, r += 4) {
            const __m256d r0_lo = load4(lo + r);
            __m256d s = mul_mod_x4(r0_lo, splat(sc.half_z_pow[0]), md);
            for (uint64_t l = 1; l < sc.blocks; l++) {
                const __m256d zl = mul_mod_x4(load4(lo + l * M + r), splat(sc.half_z_pow[l]), md);
                s = fold_x4(_mm256_add_pd(s, zl), md.m);
            }
            const __m256d h = mul_mod_x4(load4(hi + r), untwist.pw[c], md);
            const __m256d q = fold_x4(_mm256_sub_pd(s, h), md.m);
            store4(lo + r, fold_x4(_mm256_sub_pd(r0_lo, q), md.m));
            store4(hi + r, q);
        }
}

static uint64_t split_scratch_len(int L, int tail) {
    const uint64_t a = ntt_convolve_scratch_len(L), b = ntt_convolve_scratch_len(tail);
    return a > b ? a : b;
}

// How much of an operand's cyclic part (mod x^N - 1) is live: the split writes it only below
// M <= N/2, so an operand of at most N/2 chunks leaves its upper half as packed, +0.0.
static uint64_t cyclic_live(uint64_t limbs, unsigned chunk_bits, uint64_t N) {
    return ntt_chunk_count(limbs, chunk_bits) <= N / 2 ? N / 2 : NTT_LIVE_ALL;
}

// One modulus of the product (b_lo null for a square): the operands split, both convolutions,
// the join.
static void convolve_split(double *x, split_work_t w, uint64_t an, const limb_t *bp, uint64_t bn,
                           const ntt_plan_t &plan, int i, bool pack_b) {
    const int L = plan.p.len_log2, tail = plan.tail_log2;
    const uint64_t N = (uint64_t)1 << L, M = (uint64_t)1 << tail;
    const uint64_t a_live = cyclic_live(an, plan.p.chunk_bits, N);
    const split_consts_t sc = split_consts(L, tail, i);
    split_operand(x, x + N, M, sc, i);
    if (plan.square) {
        ntt_square_in(x, L, L, i, w.scratch, a_live);
        ntt_square_in(x + N, tail, tail + 1, i, w.scratch);
    } else {
        if (pack_b) {
            limbs_to_residues_range(w.b_lo, N, bp, bn, plan.p.chunk_bits, i, 1, 0);
            limbs_to_residues_range(w.b_hi, M, bp, bn, plan.p.chunk_bits, i, 1, N);
        }
        split_operand(w.b_lo, w.b_hi, M, sc, i);
        ntt_convolve_in(x, {w.b_lo, ntt_convolve_rows(L), nullptr}, L, L, i, w.scratch, a_live,
                        cyclic_live(bn, plan.p.chunk_bits, N));
        ntt_convolve_in(x + N, {w.b_hi, ntt_convolve_rows(tail), nullptr}, tail, tail + 1, i,
                        w.scratch);
    }
    join_product(x, x + N, M, sc, i);
}

// The work vectors beside a's residues, in the order they take rp's room: b's residues for
// all moduli (short transforms), then per group b's two parts for one modulus and the scratch.
static int split_parts(const ntt_plan_t &plan, int groups, uint64_t *sizes) {
    const uint64_t N = (uint64_t)1 << plan.p.len_log2, M = (uint64_t)1 << plan.tail_log2;
    const bool b_once = !plan.square && plan.p.len_log2 <= PACK_ALL_LEN_LOG2_MAX;
    int n = 0;
    if (b_once) sizes[n++] = (uint64_t)plan.p.mod_count * (N + M);
    for (int g = 0; g < groups; g++) {
        if (!plan.square && !b_once) {
            sizes[n++] = N;
            sizes[n++] = M;
        }
        sizes[n++] = split_scratch_len(plan.p.len_log2, plan.tail_log2);
    }
    return n;
}

static uint64_t truncated_work_doubles(const ntt_plan_t &plan, uint64_t room) {
    uint64_t sizes[SPLIT_PARTS_MAX];
    bool in_room[SPLIT_PARTS_MAX];
    const int n = split_parts(plan, 1, sizes);
    const uint64_t points = ((uint64_t)1 << plan.p.len_log2) + ((uint64_t)1 << plan.tail_log2);
    return plan.p.mod_count * points + parts_beyond(sizes, n, room, in_room);
}

// The whole product in 2^L + 2^tail points: a's residues for every modulus in one allocation,
// b's (all moduli at once for short transforms, else one modulus per group at a time) and the
// scratch in rp's room as far as they fit.
static void mul_truncated(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                          uint64_t bn, const ntt_plan_t &plan) {
    const ntt_params_t &p = plan.p;
    const int L = p.len_log2, K = p.mod_count, first = NTT_MODULUS_COUNT - K;
    const uint64_t N = (uint64_t)1 << L, M = (uint64_t)1 << plan.tail_log2, S = N + M;
    const uint64_t rn = an + bn;
    uint64_t granted;
    const int groups = product_modulus_groups(
        K, L, S + split_scratch_len(plan.p.len_log2, plan.tail_log2), &granted);
    const bool b_once = !plan.square && L <= PACK_ALL_LEN_LOG2_MAX;
    uint64_t sizes[SPLIT_PARTS_MAX];
    double *vec[SPLIT_PARTS_MAX];
    const int n = split_parts(plan, groups, sizes);
    double *x = carve_work(rp, rn, (uint64_t)K * S, sizes, vec, n);
    // a is packed first: from here on rp is free even when a lies inside it.
    limbs_to_residues(x, S, ap, an, p.chunk_bits, first, K);
    if (b_once) limbs_to_residues(vec[0], S, bp, bn, p.chunk_bits, first, K);
    const int per_group = plan.square || b_once ? 1 : 3;
    ntt_for_each_modulus(K, groups, [&](int j, int g) {
        double **own = vec + (b_once ? 1 : 0) + g * per_group;
        split_work_t w = {nullptr, nullptr, own[per_group - 1]};
        if (b_once) {
            w.b_lo = vec[0] + (uint64_t)j * S;
            w.b_hi = w.b_lo + N;
        } else if (!plan.square) {
            w.b_lo = own[0];
            w.b_hi = own[1];
        }
        convolve_split(x + (uint64_t)j * S, w, an, bp, bn, plan, first + j, !b_once);
    });
    residues_to_limbs_len(rp, rn, x, S, p.chunk_bits, K);
    vesk_free_aligned(x);
    vesk_give_large_room(granted);
}

// ---- a in pieces against b's spectrum ----------------------------------------------------------

// u[0 .. n) += x[0 .. xn) for xn <= n; the sum fits, so no carry leaves u.
static void add_into(limb_t *u, uint64_t n, const limb_t *x, uint64_t xn) {
    unsigned char carry = 0;
    uint64_t i = 0;
    for (unsigned long long sum; i < xn || (carry && i < n); i++) {
        carry = _addcarry_u64(carry, u[i], i < xn ? x[i] : 0, &sum);
        u[i] = sum;
    }
}

// Piece t of a (at limb t * piece_limbs) times b, each a convolution of x's residues with b's
// kept spectrum; pieces go in increasing order, and each product is added in once its piece
// has been packed, so a may lie in rp from limb bn on: piece t's product ends where piece
// t + 1 begins.
static void mul_pieces(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn,
                       const ntt_plan_t &plan) {
    const ntt_params_t &p = plan.p;
    const int k = p.len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, res_len = (uint64_t)p.mod_count * len;
    const int groups = ntt_modulus_groups(p.mod_count, k);
    const uint64_t scratch_len = ntt_convolve_scratch_len(k), rows = ntt_convolve_rows(k);
    const uint64_t piece_rn = plan.piece_limbs + bn;
    double *y = ntt_alloc_doubles(2 * res_len + groups * scratch_len + (piece_rn + 3) / 4 * 4);
    double *x = y + res_len, *scratch = x + res_len;
    limb_t *piece_r = (limb_t *)(scratch + groups * scratch_len);

    // Each operand's transform reads its first ntt_forward_read_len points only.
    const uint64_t b_live = ntt_chunk_count(bn, p.chunk_bits);
    limbs_to_residues(y, len, bp, bn, p.chunk_bits, first, p.mod_count,
                      ntt_forward_read_len(k, b_live));
    ntt_for_each_modulus(p.mod_count, groups, [&](int j, int g) {
        ntt_spectrum_in({y + (uint64_t)j * len, rows, nullptr}, k, first + j,
                        scratch + g * scratch_len, b_live);
    });
    for (uint64_t t = 0, at = 0; at < an; t++, at += plan.piece_limbs) {
        const uint64_t n = an - at < plan.piece_limbs ? an - at : plan.piece_limbs;
        const uint64_t x_live = ntt_chunk_count(n, p.chunk_bits);
        limbs_to_residues(x, len, ap + at, n, p.chunk_bits, first, p.mod_count,
                          ntt_forward_read_len(k, x_live));
        ntt_for_each_modulus(p.mod_count, groups, [&](int j, int g) {
            ntt_convolve_spectrum_in(x + (uint64_t)j * len, {y + (uint64_t)j * len, rows, nullptr},
                                     k, k, first + j, scratch + g * scratch_len, x_live);
        });
        if (t == 0) {
            residues_to_limbs(rp, n + bn, x, k, p.chunk_bits, p.mod_count);
            continue;
        }
        residues_to_limbs(piece_r, n + bn, x, k, p.chunk_bits, p.mod_count);
        // rp[at .. at + bn) holds the top of the pieces before; the rest is new.
        for (uint64_t u = bn; u < n + bn; u++) rp[at + u] = piece_r[u];
        add_into(rp + at, n + bn, piece_r, bn);
    }
    vesk_free_aligned(y);
}

void ntt_mul_planned(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn,
                     const ntt_plan_t &plan) {
    VESK_ASSERTD(an >= bn && bn >= 1);
    VESK_ASSERTD(ap == rp + bn || !mpn_overlap(rp, an + bn, ap, an));
    // b inside rp only as a square's one operand, which is packed before rp is written.
    VESK_ASSERTD(!mpn_overlap(rp, an + bn, bp, bn) || plan.square);
    VESK_ASSERTD(!plan.square || (ap == bp && an == bn));
    if (plan.tail_log2 > 0)
        mul_truncated(rp, ap, an, bp, bn, plan);
    else if (plan.square)
        mul_square(rp, ap, an, plan.p);
    else if (plan.pieces > 1)
        mul_pieces(rp, ap, an, bp, bn, plan);
    else
        mul_whole(rp, ap, an, bp, bn, plan.p);
}

void ntt_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    ntt_plan_t plan;
    VESK_CHECK(ntt_choose_plan(an, bn, ap == bp && an == bn, &plan));
    ntt_mul_planned(rp, ap, an, bp, bn, plan);
}

} // namespace vesk
