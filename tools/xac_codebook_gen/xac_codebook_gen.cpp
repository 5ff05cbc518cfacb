// Builds the code streams of the 16 xac codebooks and writes them as a C++ source file.
//
// Each codebook gets a length-limited code fitted to a simple model of its values
// (geometric in the magnitudes, so small values get short codes), with the few codes that
// the format fixes placed first and the rarest symbol pushed to the codebook's full depth.
// The output is deterministic: run once, commit the file, never regenerate by accident.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, int book)
{
    std::fprintf(stderr, "xac_codebook_gen: codebook %d: %s\n", book, what);
    std::exit(1);
}

// Value tuples in the order of the decoder's value tables: the zero tuple, then the shells.
using Tuple = std::vector<int>;

void cube(int d, int L, Tuple& prefix, std::vector<Tuple>& out)
{
    if (d == 0) {
        out.push_back(prefix);
        return;
    }
    for (int v = -L; v <= L; v++) {
        prefix.push_back(v);
        cube(d - 1, L, prefix, out);
        prefix.pop_back();
    }
}

void shell(int d, int L, Tuple& prefix, std::vector<Tuple>& out)
{
    if (d == 1) {
        for (int v : {-L, L}) {
            prefix.push_back(v);
            out.push_back(prefix);
            prefix.pop_back();
        }
        return;
    }
    for (int v : {-L, L}) {
        prefix.push_back(v);
        cube(d - 1, L, prefix, out);
        prefix.pop_back();
    }
    for (int v = -(L - 1); v <= L - 1; v++) {
        prefix.push_back(v);
        shell(d - 1, L, prefix, out);
        prefix.pop_back();
    }
}

std::vector<Tuple> value_order(int d, int maxL)
{
    std::vector<Tuple> out;
    out.push_back(Tuple(d, 0));
    for (int L = 1; L <= maxL; L++) {
        Tuple prefix;
        shell(d, L, prefix, out);
    }
    return out;
}

enum Kind { QUADS, PAIRS, ESCAPE_PAIRS, SCALE };

struct Book {
    int number;
    Kind kind;
    int largest; // largest magnitude coded directly (16 with the escape, 121 symbols for scale)
    int codes;   // leaves of the tree
    int depth;   // longest code
    int stream_bytes;
    double ratio;   // geometric model: weight of magnitude m is ratio^m
    int min_length; // no free symbol gets a code shorter than this
};

const Book kBooks[16] = {
    {1, QUADS, 1, 41, 9, 46, 0.20, 2},
    {2, QUADS, 1, 41, 7, 46, 0.60, 3},
    {3, QUADS, 2, 313, 17, 470, 0.25, 1},
    {4, QUADS, 2, 313, 14, 470, 0.45, 1},
    {5, QUADS, 3, 1201, 18, 2102, 0.30, 1},
    {6, QUADS, 3, 1201, 17, 2102, 0.50, 1},
    {7, QUADS, 4, 3281, 17, 6152, 0.40, 1},
    {8, QUADS, 4, 3281, 16, 6152, 0.60, 1},
    {9, PAIRS, 5, 121, 13, 136, 0.15, 2},
    {10, PAIRS, 5, 121, 9, 136, 0.50, 1},
    {11, PAIRS, 7, 225, 12, 282, 0.60, 1},
    {12, PAIRS, 10, 441, 14, 607, 0.70, 1},
    {13, PAIRS, 12, 625, 16, 938, 0.75, 1},
    {14, PAIRS, 13, 729, 14, 1094, 0.80, 1},
    {15, ESCAPE_PAIRS, 16, 1089, 17, 1770, 0.80, 1},
    {16, SCALE, 121, 121, 21, 136, 0.50, 4},
};

struct Code {
    uint32_t bits = 0;
    int length = 0; // 0: not yet placed
};

// A code that the format fixes: the bits, and the symbol (or -1: any free symbol of this length).
struct Fixed {
    const char* code;
    int symbol;
};

int index_of(const std::vector<Tuple>& order, const Tuple& t)
{
    for (size_t i = 0; i < order.size(); i++)
        if (order[i] == t) return (int)i;
    return -1;
}

// Coin collector (package-merge): lengths between min_len and max_len for the given weights,
// minimising the weighted length, with sum 2^-length == budget / 2^max_len exactly.
std::vector<int> limited_lengths(const std::vector<double>& w, int min_len, int max_len,
                                 uint64_t budget, int book)
{
    struct Item {
        double weight;
        int symbol; // -1 for a package
        int left, right;
    };
    const int n = (int)w.size();
    std::vector<Item> items;
    // Coins of levels 1..min_len are taken by every symbol; what is left to reach is
    // n * 2^-min_len - budget, counted in units of 2^-max_len.
    const uint64_t unit = 1ull << (max_len - min_len);
    if ((uint64_t)n * unit < budget) fail("budget larger than the symbols can fill", book);
    uint64_t target = (uint64_t)n * unit - budget;
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return w[a] < w[b]; });
    std::vector<int> chosen;
    std::vector<int> carried;
    for (int level = max_len; level > min_len; level--) {
        std::vector<int> coins;
        for (int s : order) {
            items.push_back({w[s], s, -1, -1});
            coins.push_back((int)items.size() - 1);
        }
        std::vector<int> merged;
        std::merge(coins.begin(), coins.end(), carried.begin(), carried.end(),
                   std::back_inserter(merged),
                   [&](int a, int b) { return items[a].weight < items[b].weight; });
        size_t start = 0;
        if ((target >> (max_len - level)) & 1) {
            if (merged.empty()) fail("package-merge ran dry", book);
            chosen.push_back(merged[0]);
            start = 1;
        }
        carried.clear();
        for (size_t i = start; i + 1 < merged.size(); i += 2) {
            items.push_back({items[merged[i]].weight + items[merged[i + 1]].weight, -1, merged[i],
                             merged[i + 1]});
            carried.push_back((int)items.size() - 1);
        }
    }
    uint64_t rest = target >> (max_len - min_len);
    if (rest > carried.size()) fail("package-merge: too few packages", book);
    for (uint64_t i = 0; i < rest; i++) chosen.push_back(carried[i]);
    std::vector<int> length(n, min_len);
    std::vector<int> stack(chosen);
    while (!stack.empty()) {
        int it = stack.back();
        stack.pop_back();
        if (items[it].symbol >= 0)
            length[items[it].symbol]++;
        else {
            stack.push_back(items[it].left);
            stack.push_back(items[it].right);
        }
    }
    uint64_t sum = 0;
    for (int l : length) {
        if (l > max_len) fail("length above the limit", book);
        sum += 1ull << (max_len - l);
    }
    if (sum != budget) fail("lengths do not fill the budget", book);
    return length;
}

struct Slot {
    uint32_t bits;
    int depth;
};

struct Node {
    int child[2] = {-1, -1};
    int symbol = -1;
};

void emit_bits(std::vector<uint8_t>& out, int& bitpos, uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        if ((bitpos & 7) == 0) out.push_back(0);
        if ((value >> i) & 1) out.back() |= (uint8_t)(0x80 >> (bitpos & 7));
        bitpos++;
    }
}

void preorder(const std::vector<Node>& tree, int node, int index_bits, std::vector<uint8_t>& out,
              int& bitpos)
{
    if (tree[node].symbol >= 0) {
        emit_bits(out, bitpos, 1, 1);
        emit_bits(out, bitpos, (uint32_t)tree[node].symbol, index_bits);
        return;
    }
    emit_bits(out, bitpos, 0, 1);
    preorder(tree, tree[node].child[0], index_bits, out, bitpos);
    preorder(tree, tree[node].child[1], index_bits, out, bitpos);
}

std::vector<uint8_t> build_book(const Book& b)
{
    // Symbols and the weight of each.
    std::vector<Tuple> tuples;
    int symbols;
    if (b.kind == QUADS) {
        tuples = value_order(4, b.largest);
        symbols = (int)std::pow(2 * b.largest + 1, 4);
    } else if (b.kind == SCALE) {
        symbols = b.largest;
    } else {
        tuples = value_order(2, b.largest);
        symbols = (2 * b.largest + 1) * (2 * b.largest + 1);
    }
    int index_bits = 0;
    while ((1 << index_bits) < symbols) index_bits++;

    std::vector<int> coded; // symbols that get a code
    std::vector<double> weight(symbols, 0.0);
    for (int s = 0; s < symbols; s++) {
        double w = 1.0;
        if (b.kind == SCALE) {
            int d = s - 60;
            w = std::pow(b.ratio, std::abs(d)) * (d > 0 ? 0.7 : 1.0);
        } else {
            int sum = 0;
            for (int v : tuples[s]) {
                int m = std::abs(v);
                sum += v;
                if (b.kind == ESCAPE_PAIRS && m == 16)
                    w *= std::pow(b.ratio, 16) / (1.0 - b.ratio); // the whole tail beyond 15
                else
                    w *= std::pow(b.ratio, m);
            }
            if (b.kind == QUADS && (sum & 1)) continue; // quads of odd sum have no code
        }
        weight[s] = w;
        coded.push_back(s);
    }
    if ((int)coded.size() != b.codes) fail("wrong number of codes", b.number);

    // Codes fixed by the format, and lengths we force.
    std::vector<Fixed> fixed;
    std::vector<std::pair<int, int>> forced; // symbol, length
    std::vector<int> by_rarity(coded);
    std::stable_sort(by_rarity.begin(), by_rarity.end(),
                     [&](int x, int y) { return weight[x] < weight[y]; });
    switch (b.number) {
    case 1: {
        int any = index_of(tuples, {0, 0, -1, 1});
        fixed = {{"0", 0}, {"100000", 62}, {"100001", 65}, {"100010", any}};
        break;
    }
    case 2: fixed = {{"110", 0}}; break;
    case 9: fixed = {{"0", 0}}; break;
    case 16:
        fixed = {{"00", 60},   {"010", 59},  {"100", 61},  {"110", 58},
                 {"1010", 62}, {"1110", 57}, {"01100", 63}};
        forced = {{120, 21}, {0, 20}};
        break;
    default: break;
    }
    if (forced.empty())
        forced.push_back({by_rarity[0], b.depth}); // the deepest leaf is exactly the depth

    std::vector<Code> code(symbols);
    std::vector<Node> tree(1);
    auto insert = [&](uint32_t bits, int length, int symbol) {
        int node = 0;
        for (int i = length - 1; i >= 0; i--) {
            if (tree[node].symbol >= 0) fail("code below a leaf", b.number);
            int bit = (bits >> i) & 1;
            if (tree[node].child[bit] < 0) {
                tree.push_back(Node());
                tree[node].child[bit] = (int)tree.size() - 1;
            }
            node = tree[node].child[bit];
        }
        if (tree[node].symbol >= 0 || tree[node].child[0] >= 0 || tree[node].child[1] >= 0)
            fail("code collides", b.number);
        tree[node].symbol = symbol;
        code[symbol] = {bits, length};
    };
    for (const Fixed& f : fixed) {
        uint32_t bits = 0;
        int length = (int)std::string(f.code).size();
        for (const char* p = f.code; *p; p++) bits = bits << 1 | (uint32_t)(*p - '0');
        insert(bits, length, f.symbol);
    }

    // Free slots: the missing children along the fixed paths (the root when nothing is fixed).
    std::vector<Slot> slots;
    if (fixed.empty()) {
        slots.push_back({0, 0});
    } else {
        struct Walk {
            int node;
            uint32_t bits;
            int depth;
        };
        std::vector<Walk> walk = {{0, 0, 0}};
        while (!walk.empty()) {
            Walk w = walk.back();
            walk.pop_back();
            if (tree[w.node].symbol >= 0) continue;
            for (int bit = 0; bit < 2; bit++) {
                uint32_t child_bits = w.bits << 1 | (uint32_t)bit;
                if (tree[w.node].child[bit] < 0)
                    slots.push_back({child_bits, w.depth + 1});
                else
                    walk.push_back({tree[w.node].child[bit], child_bits, w.depth + 1});
            }
        }
    }

    // Lengths of the free symbols.
    uint64_t budget = 0;
    for (const Slot& s : slots) budget += 1ull << (b.depth - s.depth);
    std::vector<int> free_symbols;
    for (int s : coded) {
        bool taken = code[s].length != 0;
        for (auto& f : forced) taken = taken || f.first == s;
        if (!taken) free_symbols.push_back(s);
    }
    std::vector<std::pair<int, int>> wanted = forced; // symbol, length, still to place
    for (auto& f : forced) budget -= 1ull << (b.depth - f.second);
    std::vector<double> w;
    for (int s : free_symbols) w.push_back(weight[s]);
    std::vector<int> lengths = limited_lengths(w, b.min_length, b.depth, budget, b.number);
    for (size_t i = 0; i < free_symbols.size(); i++)
        wanted.push_back({free_symbols[i], lengths[i]});

    // Place the longest-free-first: shortest codes first, each into the deepest slot that holds it.
    std::stable_sort(wanted.begin(), wanted.end(),
                     [&](const std::pair<int, int>& x, const std::pair<int, int>& y) {
                         if (x.second != y.second) return x.second < y.second;
                         if (weight[x.first] != weight[y.first])
                             return weight[x.first] > weight[y.first];
                         return x.first < y.first;
                     });
    for (auto& [symbol, length] : wanted) {
        int best = -1;
        for (int i = 0; i < (int)slots.size(); i++) {
            if (slots[i].depth > length) continue;
            if (best < 0 || slots[i].depth > slots[best].depth ||
                (slots[i].depth == slots[best].depth &&
                 (slots[i].bits << (32 - slots[i].depth)) <
                     (slots[best].bits << (32 - slots[best].depth))))
                best = i;
        }
        if (best < 0) fail("no slot for a code", b.number);
        Slot s = slots[best];
        slots.erase(slots.begin() + best);
        for (int d = s.depth + 1; d <= length; d++)
            slots.push_back({(s.bits << (d - s.depth)) | 1u, d});
        insert(s.bits << (length - s.depth), length, symbol);
    }
    if (!slots.empty()) fail("code space left over", b.number);

    int deepest = 0;
    for (int s : coded) deepest = std::max(deepest, code[s].length);
    if (deepest != b.depth) fail("deepest code differs from the depth", b.number);

    std::vector<uint8_t> out;
    int bitpos = 0;
    preorder(tree, 0, index_bits, out, bitpos);
    if ((int)out.size() != b.stream_bytes) fail("stream size differs", b.number);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    FILE* f = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(f, "// Code streams of the 16 xac codebooks, written by tools/xac_codebook_gen.\n"
                    "// Do not edit: every property of these trees is checked by tests/xac.\n"
                    "#include \"xacDXcommon/xacHuff.h\"\n\n");
    size_t total = 0;
    for (const Book& b : kBooks) {
        std::vector<uint8_t> s = build_book(b);
        total += s.size();
        std::fprintf(f, "const unsigned char xacHufStream%d[%zu] = {", b.number, s.size());
        for (size_t i = 0; i < s.size(); i++)
            std::fprintf(f, "%s0x%02x%s", i % 16 == 0 ? "\n    " : "", s[i],
                         i + 1 < s.size() ? "," : "");
        std::fprintf(f, "\n};\n\n");
    }
    if (f != stdout) std::fclose(f);
    std::fprintf(stderr, "xac_codebook_gen: %zu stream bytes\n", total);
    return 0;
}
