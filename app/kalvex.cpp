// The run driver: pi = 4270934400 Q / (sqrt(10005) (13591409 Q + P)) with P, Q from the
// Chudnovsky binary splitting, evaluated as a fixed sequence of steps at the working precision
// W (the division faithfully), a final multiplication at F bits, and the text conversion,
// each step optionally timed on standard output and, when standard error is a terminal, shown
// on its progress line.
#include "kalvex.h"

#include "chudnovsky.h"
#include "cli.h"
#include "libvesk.h"
#include "progress.h"
#include "resources.h"

static void next_step(const char *label) {
    progress_clear();
    if (verbose) {
        step_end();
        step_start(label);
    }
    progress_step(label, verbose);
}

int kalvex_run(int argc, char **argv) {
    command_line_t cl = read_command_line(argc, argv);
    refuse_oversized_run(cl.n_digits);
    if (cl.output_path) check_output_path(cl.output_path);
    int64_t start_ms = get_time_ms();
    run_parameters_t rp = derive_run_parameters(cl.n_digits);

    bigfloat_t P, Q, G;
    bigfloat_init(&P);
    bigfloat_init(&Q);
    bigfloat_init(&G);

    progress_init(verbose);
    if (verbose) step_start("chud_bs");
    progress_step("chud_bs", verbose);
    if (progress_on()) {
        progress_series_begin(chud_bs_work(rp.N));
        chud_bs_progress = progress_series_add;
    }
    chud_bs(&P, &Q, &G, 0, rp.N, 0, rp.W);
    chud_bs_progress = nullptr;
    bigfloat_mul_ui(&G, &Q, 13591409, rp.W, RND_N);
    bigfloat_apply_aliased(&P, &G, &P, rp.W, RND_N, bigfloat_add);

    next_step("div");
    bigfloat_apply_aliased(&Q, &Q, &P, rp.W, RND_F, bigfloat_div);

    next_step("sqrt");
    bigfloat_set_ui(&P, 10005);
    bigfloat_rsqrt(&G, &P, rp.W);
    bigfloat_mul_ui(&G, &G, 4270934400ull, rp.W, RND_F);

    next_step("final mul");
    bigfloat_mul(&Q, &Q, &G, rp.F, RND_N);
    progress_clear();
    if (verbose) step_end();
    bigfloat_free(&P);
    bigfloat_free(&G);

    char *text = nullptr;
    uint64_t length;
    if (cl.radix == 10) {
        if (verbose) step_start("base conversion");
        progress_step("base conversion", verbose);
        length = bigfloat_to_text(&text, &Q, 10, (uint64_t)cl.n_digits + 1);
        progress_clear();
        if (verbose) step_end();
    } else {
        progress_step("base conversion", 0);
        length = bigfloat_to_text(&text, &Q, 16, rp.prec_bits / 4);
        progress_clear();
    }

    int64_t end_ms = get_time_ms();
    if (verbose) report_total(start_ms, end_ms);
    if (cl.output_path) write_output_file(cl.output_path, text, length);
    bigfloat_release(text);
    bigfloat_free(&Q);
    return 0;
}
