// pi's text for kalvex: the library's Chudnovsky series (libvesk/src/const/pi_series.h) at the
// plan's precisions, then the text conversion. Nothing here prints: what the computation has
// reached goes to an observer.
#pragma once

#include <cstdint>

#include "libvesk.h"
#include "plan.h"

// The steps of the computation, in the order they run; the last is one of the two texts.
enum class pi_step {
    series,           // the binary splitting of the series
    division,         // Q / (13591409 Q + P)
    square_root,      // 426880 sqrt(10005)
    final_product,    // their product, pi
    decimal_text,     // pi's text in radix 10
    hexadecimal_text, // pi's text in radix 16
};

// Told what the computation has reached. Every call is optional to watch.
class pi_observer {
public:
    virtual ~pi_observer() = default;
    // A step begins; the one before, if any, has ended.
    virtual void step_begins(pi_step) {}
    // The series is about to do total_work units of work (chud_bs_work of its term count).
    virtual void series_begins(int64_t total_work) { (void)total_work; }
    // A node of the splitting tree (a leaf or a split) is done: node_terms more units.
    // Called for every node, so it must be cheap.
    virtual void series_node_done(int64_t node_terms) { (void)node_terms; }
    // The last step has ended.
    virtual void steps_end() {}
};

// pi's text: "3." and the digits after it, truncated, no newline. Owns libvesk's buffer.
class pi_text {
public:
    pi_text(char *data, uint64_t size) : data_(data), size_(size) {}
    pi_text(pi_text &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    pi_text(const pi_text &) = delete;
    pi_text &operator=(const pi_text &) = delete;
    pi_text &operator=(pi_text &&) = delete;
    ~pi_text() { bigfloat_release(data_); }
    const char *data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    char *data_;
    uint64_t size_;
};

// pi to the plan's digits in radix 10 (plan.decimal_digits significant digits) or 16
// (plan.hex_digits), reporting each step to the observer. The plan must fit the longest
// product.
pi_text compute_pi(const plan_t &plan, int radix, pi_observer &observer);
