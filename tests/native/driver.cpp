// Runs every kernel of the module on a fixed set of hard inputs and prints
// each result, floats as their bit patterns in hex, one line per call.
//
// tools/cross-aarch64 builds this program natively and for aarch64 and
// compares the two outputs byte for byte: the module promises the same bits
// on every processor, and this is where a processor-specific path (the x86
// lanes, the aarch64 scalar loops) would show a difference. Inputs come from
// a generator of our own, so both builds see the same numbers.
//
// A NaN prints as "nan" whatever its bits: the default NaN that an invalid
// operation produces has its sign bit set on x86 and clear on aarch64, and the
// module's results treat every NaN as the same value.
//
// The floating-point environment section checks its own expectations too and
// makes the program exit with status 1 if one fails.
#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare/compare.hpp"
#include "env/fp_env.hpp"
#include "index/index.hpp"
#include "rank/ranker.hpp"
#include "reduce/sparse.hpp"
#include "stability/stability.hpp"
#include "tfidf/codes.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace {

using tfidf::ArrayView;
using I32s = std::vector<std::int32_t>;
using F64s = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
// Adding this to zero or halving kMinNormal gives zero on a processor that flushes subnormals, so
// these two constants carry the checks in fp_environment.
constexpr double kTiny = 0x1p-1074;        // smallest subnormal
constexpr double kMinNormal = 0x1p-1022;

// Counts failed calls of expect and sets the exit status in main. Results printed by line never
// touch it; a difference in those shows only when two outputs are compared.
int failures = 0;

// Hands over only the vector's data pointer and length, so the vector must outlive the view and
// must not be resized while the view is in use.
template <class T>
ArrayView<T> view(const std::vector<T>& v) {
    return {v.data(), v.size()};
}

// Printing bits rather than decimals keeps values apart that compare equal: 0.0 prints as
// 0000000000000000 and -0.0 as 8000000000000000, while 1.0 prints as 3ff0000000000000. The NaN
// test has to come first, since a NaN's sign bit may differ between processors.
std::string hex(double x) {
    if (std::isnan(x)) return "nan";
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Sixteen hex digits and the terminator need 17 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%016" PRIx64, bits);
    return text;
}

// Elements are separated by one space, and an empty list prints as "[]".
std::string hex(const F64s& xs) {
    std::string s = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? " " : "") + hex(xs[i]);
    return s + "]";
}

std::string dec(const I32s& xs) {
    std::string s = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? " " : "") + std::to_string(xs[i]);
    return s + "]";
}

// Long results print as their length and a 64-bit FNV-1a digest, which keeps
// the output small; any difference in them still shows.
void line(const std::string& label, const std::string& result) {
    // The limit counts characters of the result, not elements. A list of n doubles without NaNs
    // takes 17n + 1 characters, so 23 values (392) print in full and 24 (409) become a digest.
    constexpr std::size_t kLongest = 400;
    if (result.size() <= kLongest) {
        std::printf("%s = %s\n", label.c_str(), result.c_str());
        return;
    }
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    // Plain char is signed on x86 and unsigned on aarch64. The cast keeps a byte above 127 from
    // being sign-extended on one of them, which would give two digests for the same text.
    for (const char c : result) digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    std::printf("%s = %zu chars, digest %016" PRIx64 "\n", label.c_str(), result.size(), digest);
}

// Runs f, printing what it returns, or the error it raises as the module
// would translate it.
template <class F>
void run(const std::string& label, F f) {
    // f finishes before line is called, so a throwing call leaves one error line and no partial
    // result. Exceptions outside these three kinds are not caught here and end the program.
    try {
        line(label, f());
    } catch (const std::invalid_argument& e) {
        line(label, std::string("ValueError: ") + e.what());
    } catch (const std::out_of_range& e) {
        line(label, std::string("IndexError: ") + e.what());
    } catch (const std::bad_alloc&) {
        line(label, "MemoryError");
    }
}

// Prints the outcome either way and carries on after a failure, so one run reports the later
// checks too.
void expect(bool ok, const std::string& what) {
    std::printf("check %s: %s\n", what.c_str(), ok ? "ok" : "FAILED");
    if (!ok) ++failures;
}

// splitmix64: the same sequence on every platform and compiler.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The state moves on before it is mixed, so the first output already differs from the
        // seed. Unsigned arithmetic wraps modulo 2^64, which the algorithm relies on.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Uses up one draw whatever the percentage. chance(0) is never true and chance(100) always is.
    bool chance(unsigned percent) { return below(100) < percent; }
    // In [0, 1), 53 random bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // A value of either sign whose exponent spans [-e, e].
    double wide(int e) {
        // The significand lies in [1, 2), so the result is never zero. With e = 60, below(121) -
        // 60 gives an exponent from -60 to 60, both ends included. For the largest e used here,
        // 1020, the magnitude stays under 2^1021 and is finite.
        const double m = 1.0 + unit();
        const int exponent = static_cast<int>(below(2 * static_cast<std::uint64_t>(e) + 1)) - e;
        return (chance(50) ? -1.0 : 1.0) * std::ldexp(m, exponent);
    }

private:
    std::uint64_t state_;
};

// Finite values that make sums hard: zeros of both signs, subnormals, values
// that cancel, values near overflow, exact ties.
double hard_finite(Random& r) {
    static const double pool[] = {0.0,  -0.0,  kTiny, -kTiny, 3 * kTiny, kMinNormal,
                                  -kMinNormal / 2,  kMax,  -kMax, 1e16,   -1e16,
                                  1.0,  -1.0,  0.1,   0x1p53, 0x1p-53, 1e308, -1e308};
    // One draw picks the shape of the value: a special constant, a moderate magnitude, a coarse
    // grid, or nearly the full exponent range.
    switch (r.below(4)) {
        case 0: return pool[r.below(sizeof pool / sizeof pool[0])];
        case 1: return r.wide(60);
        // Nine quarter steps from -1.0 to 1.0, which are exact in binary, so values repeat and
        // ties are real. The cast to a signed type comes before the subtraction; in unsigned
        // arithmetic 0 - 4 would wrap to a huge number.
        case 2: return static_cast<double>(static_cast<std::int64_t>(r.below(9)) - 4) * 0.25;
        default: return r.wide(1020) * (r.chance(10) ? 0x1p-60 : 1.0);  // subnormal at times
    }
}

// Hard values plus, now and then, an infinity or a NaN.
double hard_any(Random& r) {
    // About three values in a hundred are special, so a short list often has none and a list of
    // thousands nearly always has some.
    if (r.chance(3)) {
        static const double special[] = {kInf, -kInf, kNaN};
        return special[r.below(3)];
    }
    return hard_finite(r);
}

F64s hard_values(Random& r, std::size_t n, bool finite) {
    F64s v(n);
    for (double& x : v) x = finite ? hard_finite(r) : hard_any(r);
    return v;
}

// Values whose sum cancels almost entirely: each term and its negation, in a
// scrambled order, plus a few small ones.
F64s cancelling(Random& r, std::size_t pairs) {
    F64s v;
    for (std::size_t i = 0; i < pairs; ++i) {
        const double x = r.wide(300);
        v.push_back(x);
        v.push_back(-x);
        // These terms stay below 2^-679 while the paired values are at least 2^-300. Next to a
        // pair value they are far beyond 53 bits, so an ordinary addition loses them, though they
        // are what remains once the pairs cancel.
        if (r.chance(20)) v.push_back(r.wide(20) * 0x1p-700);
    }
    // Fisher-Yates shuffle. Stopping at i > 1 leaves an empty list alone and keeps below from
    // being called with 0, which would divide by zero.
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[r.below(i)]);
    return v;
}

// index_case also uses these values as positions in an array of this length, so they must stay 0,
// 1, 2 and so on without gaps.
const std::int32_t kPolicies[] = {0, 1, 2, 3};

// ---- reductions ----------------------------------------------------------

void reductions() {
    Random r(1);
    // Each case separates ways of summing. Left to right, {1e16, 1.0, -1e16} gives 0 because 1e16
    // + 1 rounds back to 1e16, while the exact sum is 1. {kMax, kMax, -kMax} passes through
    // infinity although its exact sum is kMax. 2^970 is half the spacing at kMax, so kMax + 2^970
    // rounds to infinity. {-0.0} tells a sum started at +0.0 from one started at the first term.
    // Labels carry the position in this list, so inserting a case renames those after it.
    std::vector<F64s> cases = {
        {},
        {-0.0},
        {-0.0, -0.0},
        {0.0, -0.0},
        {-0.0, 0.0},
        {1e16, 1.0, -1e16},
        {1.0, 1e100, 1.0, -1e100},
        {0x1p53, 1.0, 1.0, -0x1p53},
        {kMax, kMax, -kMax},
        {kMax, kMax},
        {-kMax, -kMax, kMax, kMax},
        {kMax, 0x1p970, -kMax},
        {kInf, -kInf},
        {kInf, 1.0, kInf},
        {kNaN, 1.0},
        {1.0, kNaN, kInf},
        {kTiny, kTiny, -kTiny},
        {kMinNormal, -kTiny},
        {0.1, 0.2, 0.3, -0.6},
    };
    // Every partial sum is a whole multiple of 2^-1074 and therefore exact: the total is 3000
    // times kTiny. With subnormals flushed it would be zero.
    F64s many_tiny(3000, kTiny);
    cases.push_back(many_tiny);
    // Lengths fall on and beside powers of two (31, 128, 129, 257), so a loop that works in lanes
    // or blocks meets full blocks as well as leftovers.
    for (const std::size_t n : {2, 3, 7, 31, 128, 129, 257, 1000, 4099})
        cases.push_back(hard_values(r, n, true));
    for (const std::size_t n : {5, 64, 600, 3000}) cases.push_back(hard_values(r, n, false));
    for (const std::size_t pairs : {3, 100, 2000}) cases.push_back(cancelling(r, pairs));

    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (const std::int32_t p : kPolicies)
            run("reduce_sum case " + std::to_string(c) + " policy " + std::to_string(p),
                [&] { return hex(tfidf::reduce_sum(view(cases[c]), p)); });
    }
    // One below and one above the range of kPolicies. Case 5 is {1e16, 1.0, -1e16}, a valid input,
    // which leaves the policy as the only odd argument.
    for (const std::int32_t p : {-1, 4})
        run("reduce_sum policy " + std::to_string(p),
            [&] { return hex(tfidf::reduce_sum(view(cases[5]), p)); });
}

// A sparse vector with strictly ascending indices in [0, dim).
struct Sparse {
    I32s indices;
    F64s values;
};

Sparse random_sparse(Random& r, std::int32_t dim, unsigned percent, bool finite) {
    Sparse s;
    // Walking the dimension upwards and keeping or skipping each index makes the indices strictly
    // ascending without sorting. A percentage of 100 keeps every index.
    for (std::int32_t i = 0; i < dim; ++i) {
        if (!r.chance(percent)) continue;
        s.indices.push_back(i);
        s.values.push_back(finite ? hard_finite(r) : hard_any(r));
    }
    return s;
}

void sparse_kernels() {
    Random r(2);
    // The entry with 1e200 twice has a norm near 1.4e200, which a double can hold, but each square
    // is 1e400 and overflows, while the square of 1e-200 underflows to zero.
    std::vector<Sparse> vectors = {
        {{}, {}},
        {{0, 1}, {3.0, 4.0}},
        {{1, 4}, {-0.0, kTiny}},
        {{0, 2, 5}, {1e200, 1e200, 1e-200}},
        {{3}, {kInf}},
        {{-2, 3, 7}, {0.5, kMax, -0.0}},  // an index outside [0, dim) is not checked
    };
    for (const unsigned percent : {5, 30, 90})
        for (const bool finite : {true, false})
            vectors.push_back(random_sparse(r, 400, percent, finite));

    for (std::size_t i = 0; i < vectors.size(); ++i) {
        for (const std::int32_t p : kPolicies) {
            run("l2_norm v" + std::to_string(i) + " policy " + std::to_string(p), [&] {
                return hex(tfidf::l2_norm(view(vectors[i].indices), view(vectors[i].values), 400, p));
            });
            // j runs over the whole list rather than from i, so each pair is computed in both
            // argument orders and each vector also meets itself. With 12 vectors and 4 policies
            // that makes 576 products.
            for (std::size_t j = 0; j < vectors.size(); ++j)
                run("dot v" + std::to_string(i) + " v" + std::to_string(j) + " policy " +
                        std::to_string(p),
                    [&] {
                        return hex(tfidf::dot(view(vectors[i].indices), view(vectors[i].values),
                                              view(vectors[j].indices), view(vectors[j].values),
                                              400, p));
                    });
        }
    }
    const I32s two = {0, 1};
    const F64s one = {1.0}, both = {1.0, 2.0};
    // Here the first vector has two indices but one value; in the next call it is the second
    // vector, so the two operands' length checks are exercised separately.
    run("dot length mismatch a",
        [&] { return hex(tfidf::dot(view(two), view(one), view(two), view(both), 2, 0)); });
    run("dot length mismatch b",
        [&] { return hex(tfidf::dot(view(two), view(both), view(two), view(one), 2, 0)); });
    run("l2_norm length mismatch", [&] { return hex(tfidf::l2_norm(view(two), view(one), 2, 0)); });
    run("l2_norm policy 9", [&] { return hex(tfidf::l2_norm(view(two), view(both), 2, 9)); });
}

// ---- index ---------------------------------------------------------------

struct Csr {
    // Row d occupies positions indptr[d] up to but not including indptr[d + 1] of indices and
    // values, so a matrix needs n_docs + 1 offsets. The offsets {0, 2, 2, 5} describe three rows,
    // the middle one empty. The brace initialisers below depend on the order of these fields.
    std::vector<std::int64_t> indptr;
    I32s indices;
    F64s values;
    std::int32_t n_docs;
    std::int32_t n_terms;
};

// Rows of varied length over a vocabulary where low terms are frequent, so
// that some postings are long and many are short.
Csr random_csr(Random& r, std::int32_t n_docs, std::int32_t n_terms, unsigned special_percent) {
    Csr m{{0}, {}, {}, n_docs, n_terms};
    for (std::int32_t d = 0; d < n_docs; ++d) {
        // About one row in twenty is empty by choice. Of the rest, one in ten may draw up to 199
        // terms and the others up to 24. Repeated draws of a term collapse, so a row can hold
        // fewer entries than its length.
        const std::uint64_t length = r.chance(5) ? 0 : r.below(r.chance(10) ? 200 : 25);
        std::vector<bool> used(static_cast<std::size_t>(n_terms), false);
        for (std::uint64_t k = 0; k < length; ++k) {
            // Half of the draws are confined to the first 16 terms, which is what makes those
            // frequent. n_terms must be at least 1 here, because below(0) would divide by zero.
            const auto span = static_cast<std::uint64_t>(r.chance(50) ? std::min(n_terms, 16) : n_terms);
            used[r.below(span)] = true;
        }
        // Reading the flags in ascending order gives each row strictly increasing columns with no
        // repeats.
        for (std::int32_t t = 0; t < n_terms; ++t) {
            if (!used[static_cast<std::size_t>(t)]) continue;
            m.indices.push_back(t);
            // Ordinary values are multiples of a quarter from 0.25 to 3.0. The second test can
            // replace either kind with a finite hard value, and with special_percent 0 neither
            // test succeeds.
            double v = r.chance(special_percent) ? hard_any(r) : 0.25 * static_cast<double>(1 + r.below(12));
            if (r.chance(special_percent)) v = hard_finite(r);
            m.values.push_back(v);
        }
        // Pushed even for an empty row, which then repeats the previous offset; that keeps the
        // offsets at n_docs + 1 with the leading 0.
        m.indptr.push_back(static_cast<std::int64_t>(m.indices.size()));
    }
    return m;
}

// Prints what an index holds and what it scores; returns the lines.
std::string index_lines(const std::string& label, tfidf::NativeIndex& index,
                        const std::vector<Sparse>& queries) {
    std::string printed;
    // The printed line carries the label but the returned text does not, so index_case can compare
    // two indexes with different labels. The returned text also holds each result in full where
    // the output shows only a digest.
    const auto print = [&](const std::string& what, const std::string& result) {
        line(label + what, result);
        printed += what + " = " + result + "\n";
    };
    print(" nnz", std::to_string(index.nnz()));
    print(" reduction", std::to_string(index.reduction()));
    const ArrayView<double> norms = index.norms();
    print(" norms", hex(F64s(norms.begin(), norms.end())));
    I32s df;
    for (std::int32_t t = 0; t < index.n_features(); ++t)
        df.push_back(static_cast<std::int32_t>(index.df(t)));
    print(" df", dec(df));
    for (std::size_t q = 0; q < queries.size(); ++q)
        for (const std::int32_t algorithm : {0, 1, 2}) {
            std::string result;
            // The error is caught here rather than by run because its message must become part of
            // the returned text: a view has to refuse a query with the same words as the index
            // built directly.
            try {
                result = hex(index.score(view(queries[q].indices), view(queries[q].values),
                                         algorithm));
            } catch (const std::invalid_argument& e) {
                result = std::string("ValueError: ") + e.what();
            }
            print(" query " + std::to_string(q) + " algorithm " + std::to_string(algorithm),
                  result);
        }
    return printed;
}

// Each policy's index, then its views under every policy (with_reduction),
// which share its rows and must print what the index built with their
// policy prints.
void index_case(const std::string& name, const Csr& m, const std::vector<Sparse>& queries) {
    // Holds the text of the index built under each policy, at the position of the policy's own
    // number.
    std::vector<std::string> built(std::size(kPolicies));
    bool refused = false;
    for (const std::int32_t p : kPolicies) {
        const std::string label = "index " + name + " policy " + std::to_string(p);
        try {
            tfidf::NativeIndex index(view(m.indptr), view(m.indices), view(m.values), m.n_docs,
                                     m.n_terms, p);
            built[static_cast<std::size_t>(p)] = index_lines(label, index, queries);
            // Printed outside index_lines, so this result is not part of the comparison with the
            // views.
            run(label + " df -1", [&] { return std::to_string(index.df(-1)); });
        } catch (const std::invalid_argument& e) {
            line(label, std::string("ValueError: ") + e.what());
            refused = true;
        }
    }
    // Without an index under each policy there is nothing to take views of or to compare with.
    if (refused) return;
    for (const std::int32_t p : kPolicies) {
        const tfidf::NativeIndex index(view(m.indptr), view(m.indices), view(m.values), m.n_docs,
                                       m.n_terms, p);
        for (const std::int32_t v : kPolicies) {
            tfidf::NativeIndex viewed = index.with_reduction(v);
            const std::string label = "index " + name + " policy " + std::to_string(p) + " view " +
                                      std::to_string(v);
            // Each of the 16 pairs of policies is checked, including a view under the index's own
            // policy. The text contains the policy reported by reduction(), so a view that kept
            // its parent's would fail.
            expect(index_lines(label, viewed, queries) == built[static_cast<std::size_t>(v)],
                   label + " prints what the index built with its policy prints");
        }
        run("index " + name + " policy " + std::to_string(p) + " view 4",
            [&] { return std::to_string(index.with_reduction(4).reduction()); });
    }
}

void index_kernels() {
    Random r(3);
    // Row 0 holds 3 and 4, row 1 is empty, and row 2 holds a negative zero, the smallest subnormal
    // and 1e300. The queries add an empty one, one with descending indices, one with index 4 where
    // terms end at 3, and one with more values than indices.
    const Csr small{{0, 2, 2, 5}, {0, 1, 0, 2, 3}, {3.0, 4.0, -0.0, kTiny, 1e300}, 3, 4};
    index_case("small", small,
               {{{0, 1}, {1.0, 1.0}}, {{}, {}}, {{2, 3}, {kTiny, 1e300}}, {{1, 0}, {1.0, 1.0}},
                {{0, 4}, {1.0, 1.0}}, {{0}, {1.0, 2.0}}, {{3}, {kInf}}, {{0, 2}, {kNaN, 1.0}}});

    struct Shape {
        std::int32_t n_docs, n_terms;
        unsigned special;
    };
    // With special 0 the matrix holds only quarter multiples; the other two mix in hard values.
    // The last shape has more terms than its queries reach, since those stop at index 200.
    for (const auto& [n_docs, n_terms, special] :
         {Shape{300, 120, 0}, Shape{257, 60, 10}, Shape{1000, 3000, 3}}) {
        const Csr m = random_csr(r, n_docs, n_terms, special);
        std::vector<Sparse> queries;
        for (const unsigned percent : {2, 10, 60, 100})
            for (const bool finite : {true, false})
                queries.push_back(random_sparse(r, std::min(n_terms, 200), percent, finite));
        index_case(std::to_string(n_docs) + "x" + std::to_string(n_terms) + " special " +
                       std::to_string(special),
                   m, queries);
    }

    // Refused matrices, one per check in its order.
    const std::vector<std::pair<std::string, Csr>> bad = {
        {"negative n_docs", {{0}, {}, {}, -1, 3}},
        {"indptr length", {{0, 0}, {}, {}, 2, 3}},
        {"indices values length", {{0, 1}, {0}, {}, 1, 3}},
        {"first offset", {{1, 1}, {0}, {1.0}, 1, 3}},
        {"last offset", {{0, 0}, {0}, {1.0}, 1, 3}},
        {"decreasing offsets", {{0, 2, 1, 3}, {0, 1, 2}, {1.0, 1.0, 1.0}, 3, 3}},
        {"repeated column", {{0, 2}, {1, 1}, {1.0, 1.0}, 1, 3}},
        {"column n_terms", {{0, 1}, {3}, {1.0}, 1, 3}},
        {"negative column", {{0, 1}, {-1}, {1.0}, 1, 3}},
    };
    // Each matrix keeps to the other rules so that its named fault is the one met. The decreasing
    // offsets {0, 2, 1, 3}, for example, start at 0 and end at 3, the number of entries. No
    // queries are needed.
    for (const auto& [name, m] : bad) index_case("bad " + name, m, {});
    run("index bad policy", [] {
        const std::vector<std::int64_t> indptr = {0};
        // The document count of -1 and the policy 4 are both out of range, so the message printed
        // shows which one is reported first.
        tfidf::NativeIndex index(view(indptr), {}, {}, -1, 0, 4);
        return std::string("built");
    });
}

// ---- ranking -------------------------------------------------------------

void ranker_case(const std::string& name, const I32s& ranks, const I32s& id_ranks,
                 const I32s& priority, std::int32_t n_attrs, const std::vector<F64s>& scores) {
    const std::string label = "ranker " + name;
    try {
        tfidf::NativeRanker ranker(view(ranks), view(id_ranks), view(priority), n_attrs);
        const auto n = static_cast<std::int32_t>(id_ranks.size());
        // With no score lists this loop does nothing, so a case passed an empty list exercises
        // only the constructor and prints nothing if that succeeds.
        for (std::size_t s = 0; s < scores.size(); ++s) {
            const std::string prefix = label + " scores " + std::to_string(s);
            for (const std::int32_t selection : {0, 1, 2, 3, 4, 5}) {
                run(prefix + " rank " + std::to_string(selection),
                    [&] { return dec(ranker.rank(view(scores[s]), selection)); });
                // Covers nothing, one, a few, half, the whole list and both sides of its length,
                // plus a negative count. For small n some of these coincide and the same line is
                // printed more than once.
                for (const std::int32_t m : {0, 1, 3, n / 2, n - 1, n, n + 1, -1})
                    run(prefix + " top_k " + std::to_string(m) + " " + std::to_string(selection),
                        [&] { return dec(ranker.top_k(view(scores[s]), m, selection)); });
            }
        }
    } catch (const std::invalid_argument& e) {
        line(label, std::string("ValueError: ") + e.what());
    }
}

I32s permutation(Random& r, std::int32_t n) {
    I32s p(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = i;
    for (std::size_t i = p.size(); i > 1; --i) std::swap(p[i - 1], p[r.below(i)]);
    return p;
}

// Scores on a coarse grid with signed zeros and subnormals: many ties.
F64s tied_scores(Random& r, std::size_t n) {
    F64s s(n);
    for (double& x : s) {
        switch (r.below(6)) {
            case 0: x = r.chance(50) ? 0.0 : -0.0; break;
            // One or two times the smallest subnormal, of either sign: four distinct scores that
            // would collapse into zero if subnormals were flushed.
            case 1: x = (r.chance(50) ? 1.0 : -1.0) * kTiny * static_cast<double>(1 + r.below(2)); break;
            case 2: x = r.wide(40); break;
            // Half of the scores come from just eight values, 0 to 0.875 in steps of an eighth,
            // which supplies most of the ties.
            default: x = static_cast<double>(r.below(8)) * 0.125;
        }
    }
    return s;
}

void ranking_kernels() {
    Random r(4);
    for (const std::int32_t n : {1, 2, 9, 200, 1500}) {
        const auto size = static_cast<std::size_t>(n);
        // A braced list is evaluated left to right, so the two random lists draw from the
        // generator in a fixed order. The third list is n equal negative zeros, which leaves the
        // scores nothing to separate.
        std::vector<F64s> scores = {tied_scores(r, size), hard_values(r, size, true), F64s(size, -0.0)};
        F64s bad = tied_scores(r, size);
        // The NaN sits in the middle, or at position 0 when n is 1. The list after it is one
        // element too long.
        bad[size / 2] = kNaN;
        scores.push_back(bad);
        scores.push_back(F64s(size + 1, 1.0));
        // Attribute ranks with ties; narrow ones pack into 64 bits, wide ones do not.
        for (const std::int32_t n_attrs : {0, 1, 3}) {
            for (const bool wide : {false, true}) {
                I32s ranks;
                // Wide ranks take 31 random bits and shift them to the range from -2^30 up to but
                // not including 2^30, so they include negatives. Narrow ranks are 0 to 3 and
                // repeat heavily.
                for (std::int32_t i = 0; i < n_attrs * n; ++i)
                    ranks.push_back(wide ? static_cast<std::int32_t>(r.next() >> 33) - (1 << 30)
                                         : static_cast<std::int32_t>(r.below(4)));
                I32s priority;
                // Priorities run from the last attribute to the first, so reading attributes in
                // stored order would give a different ranking. With three attributes the list
                // becomes {2, 1, 0, 0}, which also names one attribute twice.
                for (std::int32_t a = n_attrs - 1; a >= 0; --a) priority.push_back(a);
                if (n_attrs == 3) priority.push_back(0);
                ranker_case(std::to_string(n) + " attrs " + std::to_string(n_attrs) +
                                (wide ? " wide" : " narrow"),
                            ranks, permutation(r, n), priority, n_attrs, scores);
            }
        }
    }
    ranker_case("empty", {}, {}, {}, 0, {});
    ranker_case("negative attrs", {}, {0}, {}, -1, {});
    // Five ranks cannot be split into rows of two attributes. In the next case four can, but they
    // make two rows for three ids.
    ranker_case("not a multiple", {0, 0, 0, 0, 0}, {0, 1, 2}, {}, 2, {});
    ranker_case("wrong count", {0, 0, 0, 0}, {0, 1, 2}, {}, 2, {});
    ranker_case("five priorities", {0, 0, 0}, {0, 1, 2}, {0, 0, 0, 0, 0}, 1, {});
    ranker_case("duplicate id", {}, {0, 0, 2}, {}, 0, {});
    ranker_case("priority out of range", {0, 0, 0}, {2, 0, 1}, {1}, 1, {});
}

// ---- stability -----------------------------------------------------------

void stability_kernels() {
    Random r(5);
    // In {3, 2, 1, 0} with a tolerance of 1 each neighbour is tied while 3 and 1 are not, which
    // sets chains apart from cliques. The gap in {1e308, -1e308} overflows to infinity, and the
    // subnormal list has gaps of a single kTiny. {1.0, 2.0} is in ascending order, against what
    // the measures expect.
    std::vector<F64s> lists = {
        {},
        {1.0},
        {4.0, 3.0, 2.0, 0.0},
        {3.0, 2.0, 1.0, 0.0},
        {2.0, 2.0, 1.0},
        {-0.0, 0.0, -0.0},
        {kTiny, 0.0, -kTiny, -2 * kTiny},
        {1e308, -1e308},
        {kMax, -kMax, 1.0},
        {1.0, 2.0},
        {1.0, kNaN},
        {kInf, 1.0},
    };
    for (const std::size_t n : {5, 100, 3000}) {
        const F64s raw = tied_scores(r, n);
        // The raw list goes in unsorted as well, so the output also records what the measures
        // return when the order they expect does not hold.
        lists.push_back(raw);
        lists.push_back(tfidf::sorted_scores_desc(view(raw)));
        const F64s spread = hard_values(r, n, true);
        lists.push_back(tfidf::sorted_scores_desc(view(spread)));
    }
    // 0.125 is exactly the grid step of tied_scores, so neighbouring grid scores sit right on the
    // inclusive limit. Both zeros are here, as are a negative tolerance and a NaN.
    const double taus[] = {0.0, -0.0, kTiny, 0x1p-10, 0.125, 1.0, kInf, -1.0, kNaN};

    for (std::size_t l = 0; l < lists.size(); ++l) {
        const ArrayView<double> s = view(lists[l]);
        const std::string label = "list " + std::to_string(l);
        run(label + " sorted_scores_desc", [&] { return hex(tfidf::sorted_scores_desc(s)); });
        const auto n = static_cast<std::int32_t>(s.size);
        // For the empty list n - 1 is -1, so k is negative there too; n + 4 asks for more than the
        // list holds.
        for (const std::int32_t k : {-3, 0, 1, 2, 3, n - 1, n, n + 4}) {
            const auto margin = [](const tfidf::Margin& m) {
                return hex(m.value) + " " + (m.defined ? "true" : "false") + " " +
                       std::to_string(m.k_effective);
            };
            run(label + " boundary_margin " + std::to_string(k),
                [&] { return margin(tfidf::boundary_margin(s, k)); });
            run(label + " min_adjacent_margin_top " + std::to_string(k),
                [&] { return margin(tfidf::min_adjacent_margin_top(s, k)); });
        }
        for (std::size_t t = 0; t < sizeof taus / sizeof taus[0]; ++t) {
            const double tau = taus[t];
            const std::string at = label + " tau " + hex(tau);
            run(at + " tie_chains", [&] { return dec(tfidf::tie_chains(s, tau)); });
            run(at + " tie_cliques", [&] { return dec(tfidf::tie_cliques(s, tau)); });
            run(at + " chain_inflation_ratio", [&] { return hex(tfidf::chain_inflation_ratio(s, tau)); });
            std::string balls;
            // Starts one position before the list and, for lists of up to 40 scores, ends one past
            // it. Longer lists stop at position 40 to bound the output.
            for (std::int32_t j = -1; j <= std::min(n, 40); ++j) {
                // Caught for each position so that an error at -1 takes one place in the line and
                // the following positions are still reported.
                try {
                    const tfidf::RankInterval b = tfidf::tie_ball_interval(s, j, tau);
                    balls += " " + std::to_string(b.lo) + ":" + std::to_string(b.hi);
                } catch (const std::invalid_argument& e) {
                    balls += std::string(" ValueError: ") + e.what();
                } catch (const std::out_of_range& e) {
                    balls += std::string(" IndexError: ") + e.what();
                }
            }
            line(at + " tie_ball_interval", balls);
        }
    }
}

// ---- comparison ----------------------------------------------------------

// An ordering of n items drawn from [lo, lo + span), repeats allowed when
// span < n.
I32s items(Random& r, std::size_t n, std::int32_t lo, std::uint64_t span) {
    I32s v(n);
    for (std::int32_t& x : v) x = lo + static_cast<std::int32_t>(r.below(span));
    return v;
}

I32s shuffled(Random& r, I32s v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[r.below(i)]);
    return v;
}

// b nearly a: a few neighbouring swaps.
I32s nearly(Random& r, I32s v, std::size_t swaps) {
    // The size test keeps below(v.size() - 1) from being called with 0 for a single item, or with
    // a wrapped huge number for none. Swaps may hit the same place twice and undo each other, so
    // the count is an upper bound.
    for (std::size_t s = 0; s < swaps && v.size() > 1; ++s) {
        const std::size_t i = r.below(v.size() - 1);
        std::swap(v[i], v[i + 1]);
    }
    return v;
}

void compare_kernels() {
    Random r(6);
    std::vector<I32s> sequences = {{}, {7}, {3, 2, 1}, {1, 1, 1}, {2, 1, 2, 1}, {-1, -5}, {-5, -1}};
    for (const std::size_t n : {10, 300, 5000}) {
        sequences.push_back(items(r, n, -50, 40));
        sequences.push_back(items(r, n, std::numeric_limits<std::int32_t>::min(), ~0u));
    }
    for (std::size_t i = 0; i < sequences.size(); ++i)
        run("inversion_count " + std::to_string(i),
            [&] { return std::to_string(tfidf::inversion_count(view(sequences[i]))); });
    // A strictly descending list of 65537 items has 65537 * 65536 / 2 = 2147516416 inversions,
    // just above the largest signed 32-bit value, 2147483647. A count kept in 32 bits would
    // overflow.
    I32s descending(65537);
    for (std::size_t i = 0; i < descending.size(); ++i) descending[i] = 70000 - static_cast<std::int32_t>(i);
    run("inversion_count descending 65537",
        [&] { return std::to_string(tfidf::inversion_count(view(descending))); });

    // Some pairs repeat items: {1, 2, 1} and {2, 1, 1} hold the same items in another order,
    // whereas {1, 1, 2} and {1, 2, 2} agree as sets but not in how often each item occurs. {1, 2}
    // and {1, 2, 3} differ in length.
    std::vector<std::pair<I32s, I32s>> pairs = {
        {{}, {}}, {{4}, {4}}, {{0, 1, 2}, {1, 0, 2}}, {{1, 2, 1}, {1, 2, 1}},
        {{1, 2, 1}, {2, 1, 1}}, {{2, 1, 1}, {1, 2, 1}}, {{1, 1, 2}, {1, 2, 2}},
        {{1, 2}, {1, 2, 3}}, {{1, 2, 3}, {3, 2, 1}},
    };
    for (const std::size_t n : {20, 700, 4000}) {
        const I32s a = items(r, n, -1000, 4 * n);
        pairs.push_back({a, shuffled(r, a)});
        pairs.push_back({a, nearly(r, a, n / 10)});
        // A permutation has no repeated items, unlike a, whose values are drawn independently and
        // may repeat.
        const I32s p = permutation(r, static_cast<std::int32_t>(n));
        pairs.push_back({p, shuffled(r, p)});
        // Both lists are drawn independently, so they share only part of their items. Drawing n
        // items from n values repeats many of them; the wider span of the next pair repeats fewer
        // and overlaps less.
        pairs.push_back({items(r, n, 0, n), items(r, n, 0, n)});
        pairs.push_back({items(r, n, 0, 3 * n), items(r, n, 0, 3 * n)});
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const ArrayView<std::int32_t> a = view(pairs[i].first), b = view(pairs[i].second);
        const std::string label = "pair " + std::to_string(i);
        run(label + " kendall_tau_distance", [&] { return hex(tfidf::kendall_tau_distance(a, b)); });
        run(label + " top_k_disagreement",
            [&] { return std::string(tfidf::top_k_disagreement(a, b) ? "true" : "false"); });
        run(label + " jaccard_distance", [&] { return hex(tfidf::jaccard_distance(a, b)); });
        // One third has no exact binary form, so rounding shows in the result; -0.1 and NaN lie
        // outside the range from 0 to 1.
        for (const double penalty : {0.0, 0.5, 1.0 / 3.0, 1.0, -0.1, kNaN})
            for (const bool normalise : {true, false})
                run(label + " kendall_fks " + hex(penalty) + (normalise ? " normalised" : ""),
                    [&] { return hex(tfidf::kendall_fks(a, b, penalty, normalise)); });
        // The largest k exceeds the longest list here, 4000 items, and -1 is below any length.
        for (const std::int32_t k : {-1, 0, 1, 2, 5, 19, 100, 1000, 100000})
            run(label + " compare_top_k " + std::to_string(k), [&] {
                const tfidf::TopKComparison c = tfidf::compare_top_k(a, b, k);
                return std::to_string(c.k) + " " + (c.sets_differ ? "true" : "false") + " " +
                       hex(c.fks) + " " + hex(c.kendall_intersection) + " " +
                       std::to_string(c.intersection_size) + " " + hex(c.jaccard) + " " +
                       std::to_string(c.swapped);
            });
    }
    // 46341 is the smallest k whose square, 2147488281, no longer fits in a signed 32-bit integer.
    // 2147483647 is the largest k the type can hold.
    for (const std::int32_t k : {-1, 0, 1, 2, 10, 46341, 2147483647})
        for (const double penalty : {0.0, 0.5, 1.0, 2.0})
            run("fks_max " + std::to_string(k) + " " + hex(penalty),
                [&] { return hex(tfidf::fks_max(k, penalty)); });
}

// ---- floating-point environment -----------------------------------------

// Sets the processor's flush-to-zero controls the way a BLAS might: on
// x86-64 MXCSR.FTZ and MXCSR.DAZ, on aarch64 FPCR.FZ, which flushes subnormal
// operands and results alike. False where the driver knows no such control.
bool set_flush_to_zero() {
#if defined(__x86_64__) || defined(_M_X64)
    // 0x8000 is FTZ, for results, and 0x0040 is DAZ, for operands. Or-ing them into the current
    // value leaves the rounding mode and exception masks as they were.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    return true;
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr) : : "memory");
    // FZ is bit 24. The register is read, changed and written back so that its other settings, the
    // rounding mode among them, survive.
    fpcr |= std::uint64_t{1} << 24;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr) : "memory");
    return true;
#else
    return false;
#endif
}

void fp_environment() {
    for (const std::uint32_t flags : {0u, 1u, 2u, 3u, 4u, 8u, 12u, 16u, 32u, 48u, 64u, 65u,
                                      4294967232u, 4294967295u})
        line("fp_describe " + std::to_string(flags), tfidf::fp_describe(flags));

    // These checks establish the starting state. If subnormals were already flushed here, the
    // later ones could not tell what set_flush_to_zero changed.
    expect(tfidf::fp_selftest() == 0, "fp_selftest in the default environment is 0");
    expect(!tfidf::fp_restore_subnormals(), "fp_restore_subnormals with nothing set is false");

    // Subnormals in, and out, through volatile storage so that nothing is
    // folded at build time.
    volatile double tiny = kTiny, min_normal = kMinNormal, half = 0.5, zero = 0.0;
    expect(tiny + zero == kTiny, "a subnormal operand is honoured");
    expect(min_normal * half == kMinNormal / 2, "a subnormal result is honoured");

    if (!set_flush_to_zero()) {
        line("flush-to-zero", "no control known for this processor");
        return;
    }
    // Everything is gathered while flushing is on and judged only after the repair. With DAZ set,
    // a comparison treats a subnormal operand as zero, so testing flushed_operand == 0.0 at this
    // point would succeed even for a subnormal.
    const std::uint32_t flushed = tfidf::fp_selftest();
    const double flushed_operand = tiny + zero;
    const double flushed_result = min_normal * half;
    const bool repaired = tfidf::fp_restore_subnormals();
    // Called again at once to show that the first call left nothing to clear, not merely that it
    // returned true.
    const bool repaired_again = tfidf::fp_restore_subnormals();
    line("fp_selftest with flush-to-zero", std::to_string(flushed));
    line("subnormal operand with flush-to-zero", hex(flushed_operand));
    line("subnormal result with flush-to-zero", hex(flushed_result));
    // Both flags are expected on either processor: x86 has a separate control for each, and the
    // single aarch64 control affects operands and results together.
    expect(flushed == (tfidf::fp_flush_to_zero | tfidf::fp_denormals_are_zero),
           "flush-to-zero reports flush_to_zero and denormals_are_zero");
    expect(flushed_operand == 0.0 && flushed_result == 0.0, "flush-to-zero flushes operands and results");
    expect(repaired, "fp_restore_subnormals clears flush-to-zero and returns true");
    expect(!repaired_again, "a second fp_restore_subnormals returns false");
    expect(tfidf::fp_selftest() == 0, "fp_selftest after the repair is 0");
    expect(tiny + zero == kTiny && min_normal * half == kMinNormal / 2,
           "subnormals are honoured after the repair");

    const std::pair<int, const char*> modes[] = {
        {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"}, {FE_TOWARDZERO, "toward zero"}};
    for (const auto& [mode, name] : modes) {
        // fesetround returns nonzero when it cannot set a mode; that mode is then skipped without
        // a line. The values under the other modes are printed for comparison, not checked.
        if (std::fesetround(mode) != 0) continue;
        line(std::string("fp_selftest rounding ") + name, std::to_string(tfidf::fp_selftest()));
        // Set back inside the loop so that neither the next mode nor the final check inherits a
        // directed rounding.
        std::fesetround(FE_TONEAREST);
    }
    expect(tfidf::fp_selftest() == 0, "fp_selftest after restoring the rounding mode is 0");
}

}  // namespace

int main() {
    // Each section that draws random inputs seeds its own generator, so adding draws to one leaves
    // the inputs of the others unchanged. The environment section changes processor state for the
    // thread and runs last, after the kernels have printed their results.
    reductions();
    sparse_kernels();
    index_kernels();
    ranking_kernels();
    stability_kernels();
    compare_kernels();
    fp_environment();
    std::printf("%s\n", failures ? "FAILED" : "done");
    return failures ? 1 : 0;
}
