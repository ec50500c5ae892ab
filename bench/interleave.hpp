// A subject and its floor measured in the same rounds: each benchmark iteration runs one floor
// step and one subject step, each timed on its own, and which of the two goes first alternates,
// so that a machine that gets busier or calmer during the run weighs on both alike. Figures that
// come from separate runs (or separate benchmarks run one after the other) are not comparable on a
// shared machine; the ratio of one round is.
//
// The benchmark's own time is the subject's (manual time: register with ->UseManualTime()). The
// counters give the medians of both steps in milliseconds (floor_ms, subject_ms), and the median
// ratio subject / floor of the rounds with its spread (ratio_lo and ratio_hi, the lowest and the
// highest round).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace benchfx {

namespace detail {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds that step() took; negative when it returned false.
template <class Step>
double timed(Step &step) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = step();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1;
}

}  // namespace detail

// floor() and subject() do one step each and return false when it failed; after() runs untimed
// after every step (taking down what the step left, say) and returns false when that failed.
template <class Floor, class Subject, class After>
void interleave(benchmark::State &state, Floor &&floor, Subject &&subject, After &&after) {
    std::vector<double> floors, subjects, ratios;
    bool floor_first = true;
    for (auto _ : state) {
        double f = 0, s = 0;
        for (int half = 0; half < 2; ++half) {
            const bool run_floor = (half == 0) == floor_first;
            const double t = run_floor ? detail::timed(floor) : detail::timed(subject);
            if (t < 0 || !after()) {
                state.SkipWithError(run_floor ? "floor step failed" : "subject step failed");
                return;
            }
            (run_floor ? f : s) = t;
        }
        floor_first = !floor_first;
        state.SetIterationTime(s);
        floors.push_back(f);
        subjects.push_back(s);
        if (f > 0) ratios.push_back(s / f);
    }
    state.counters["floor_ms"] = detail::median(floors) * 1e3;
    state.counters["subject_ms"] = detail::median(subjects) * 1e3;
    state.counters["ratio"] = detail::median(ratios);
    if (!ratios.empty()) {
        state.counters["ratio_lo"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_hi"] = *std::max_element(ratios.begin(), ratios.end());
    }
}

template <class Floor, class Subject>
void interleave(benchmark::State &state, Floor &&floor, Subject &&subject) {
    interleave(state, floor, subject, [] { return true; });
}

}  // namespace benchfx
