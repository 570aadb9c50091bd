/*
 * Computes the SHA-1 digests of two equally long messages side by side, interleaving their rounds
 * where the CPU has SHA instructions and otherwise feeding two ordinary incremental digests. The
 * constructor settles the path, and a filled portable_ marks the second one from then on. On the
 * interleaved path update gathers bytes in two tails until a 64-byte block is full and passes
 * whole blocks to compress_pair; one length and one tail length serve both messages. digests pads
 * by calling update itself, so it must come last and only once.
 */
#include "platform/sha1_pair.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QFDL_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qfdl::platform {
namespace {

constexpr std::uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

#ifdef QFDL_SHA_EXTENSIONS

// Leaf 1 reports SSSE3 and SSE4.1, leaf 7 the SHA extensions. All three are required because
// compress_pair is compiled for them and would hit an illegal instruction without.
bool cpu_has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// Runs `blocks` 64-byte blocks of each message through its chaining state,
// the two interleaved so that each one's rounds fill the other's waits.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_pair(std::uint32_t* state0, std::uint32_t* state1,
                                                               const unsigned char* data0, const unsigned char* data1,
                                                               std::size_t blocks) {
    // This shuffle reverses all 16 bytes: the big-endian message words become native ones, and the
    // first word lands in the highest lane, where the SHA instructions expect it.
    const __m128i byte_order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    std::uint32_t* const states[2] = {state0, state1};
    const unsigned char* const data[2] = {data0, data1};
    __m128i abcd[2], e0[2];
    for (int l = 0; l < 2; ++l) {
        // 0x1B reverses the four lanes, putting the first state word on top; the fifth travels
        // alone in the top lane of e0.
        abcd[l] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l])), 0x1B);
        e0[l] = _mm_set_epi32(static_cast<int>(states[l][4]), 0, 0, 0);
    }
    for (std::size_t block = 0; block < blocks; ++block) {
        __m128i saved_abcd[2], saved_e[2], w[2][4], before[2], e[2];
        for (int l = 0; l < 2; ++l) {
            const unsigned char* p = data[l] + block * 64;
            saved_abcd[l] = abcd[l];
            saved_e[l] = e0[l];
            for (int k = 0; k < 4; ++k)
                w[l][k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), byte_order);
            // Group 0 stands apart from the macro because E is still a plain value here; later
            // groups derive it with sha1nexte from the state before the previous group.
            e[l] = _mm_add_epi32(e0[l], w[l][0]);
            before[l] = abcd[l];
            abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e[l], 0);
        }
        // Four rounds with message words g*4..g*4+3 (those from 16 on are
        // scheduled from the four groups before), round function F.
// clang-format off
#define QFDL_SHA1_GROUP(g, F)                                                                               \
    for (int l = 0; l < 2; ++l) {                                                                           \
        if ((g) >= 4)                                                                                       \
            w[l][(g) % 4] = _mm_sha1msg2_epu32(                                                             \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[l][(g) % 4], w[l][((g) + 1) % 4]), w[l][((g) + 2) % 4]), \
                w[l][((g) + 3) % 4]);                                                                       \
        e[l] = _mm_sha1nexte_epu32(before[l], w[l][(g) % 4]);                                               \
        before[l] = abcd[l];                                                                                \
        abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e[l], F);                                                    \
    }
        // Twenty groups of four rounds make the 80 rounds, and the function changes every five
        // groups. The four w slots form a ring: group 5 overwrites slot 1, computed from slots 1,
        // 2, 3 and 0.
        QFDL_SHA1_GROUP(1, 0) QFDL_SHA1_GROUP(2, 0) QFDL_SHA1_GROUP(3, 0) QFDL_SHA1_GROUP(4, 0)
        QFDL_SHA1_GROUP(5, 1) QFDL_SHA1_GROUP(6, 1) QFDL_SHA1_GROUP(7, 1) QFDL_SHA1_GROUP(8, 1) QFDL_SHA1_GROUP(9, 1)
        QFDL_SHA1_GROUP(10, 2) QFDL_SHA1_GROUP(11, 2) QFDL_SHA1_GROUP(12, 2) QFDL_SHA1_GROUP(13, 2)
        QFDL_SHA1_GROUP(14, 2)
        QFDL_SHA1_GROUP(15, 3) QFDL_SHA1_GROUP(16, 3) QFDL_SHA1_GROUP(17, 3) QFDL_SHA1_GROUP(18, 3)
        QFDL_SHA1_GROUP(19, 3)
#undef QFDL_SHA1_GROUP
        for (int l = 0; l < 2; ++l) {
            // sha1nexte rotates the A from before the last group into the final E and adds the
            // saved E in one step, matching the addition of the saved state below.
            e0[l] = _mm_sha1nexte_epu32(before[l], saved_e[l]);
            abcd[l] = _mm_add_epi32(abcd[l], saved_abcd[l]);
        }
        // clang-format on
    }
    for (int l = 0; l < 2; ++l) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]), _mm_shuffle_epi32(abcd[l], 0x1B));
        states[l][4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0[l], 3));
    }
}

#else

bool cpu_has_sha_extensions() { return false; }

// Satisfies the calls in update on other builds; interleaves() is false there, so the constructor
// always takes the portable path.
void compress_pair(std::uint32_t*, std::uint32_t*, const unsigned char*, const unsigned char*, std::size_t) {
    throw std::logic_error("no interleaved SHA-1 on this CPU");
}

#endif

}  // namespace

bool Sha1Pair::interleaves() {
    // The CPU is asked once; later calls reuse the answer.
    static const bool has = cpu_has_sha_extensions();
    return has;
}

Sha1Pair::Sha1Pair(Method method) {
    // A request for interleaving quietly falls back to the portable path where the CPU cannot do
    // it.
    if (method == Method::portable || !interleaves()) {
        portable_.emplace();
        return;
    }
    for (State& state : states_) std::copy(std::begin(kInitialState), std::end(kInitialState), state.begin());
}

void Sha1Pair::update(std::string_view first, std::string_view second) {
    // Checked before any state changes, since the shared length and tail length hold only while
    // both messages advance equally.
    if (first.size() != second.size()) throw std::invalid_argument("the two parts differ in length");
    if (portable_) {
        portable_->first.update(first);
        portable_->second.update(second);
        return;
    }
    length_ += first.size();
    const auto* a = reinterpret_cast<const unsigned char*>(first.data());
    const auto* b = reinterpret_cast<const unsigned char*>(second.data());
    std::size_t left = first.size();
    if (tail_length_ > 0) {
        // With 50 bytes waiting and 30 arriving, 14 complete the block and the other 16 go on to
        // the code below.
        const std::size_t take = std::min(left, 64 - tail_length_);
        std::memcpy(tails_[0].data() + tail_length_, a, take);
        std::memcpy(tails_[1].data() + tail_length_, b, take);
        tail_length_ += take;
        a += take;
        b += take;
        left -= take;
        if (tail_length_ < 64) return;
        compress_pair(states_[0].data(), states_[1].data(), tails_[0].data(), tails_[1].data(), 1);
        tail_length_ = 0;
    }
    // Whole blocks are compressed straight from the input; of 150 bytes, two blocks go through and
    // 22 wait in the tails.
    const std::size_t blocks = left / 64;
    if (blocks > 0) compress_pair(states_[0].data(), states_[1].data(), a, b, blocks);
    tail_length_ = left % 64;
    std::memcpy(tails_[0].data(), a + blocks * 64, tail_length_);
    std::memcpy(tails_[1].data(), b + blocks * 64, tail_length_);
}

std::pair<std::string, std::string> Sha1Pair::digests() {
    if (portable_) return {portable_->first.digest(), portable_->second.digest()};
    // The padding: a one bit, zeros up to 8 bytes short of a block end, and
    // the message length in bits, big-endian.
    const std::uint64_t bits = length_ * 8;
    // The bit count is taken before the padding goes through update, which adds to length_. 72
    // bytes is the longest padding, needed when the tail holds 56.
    unsigned char padding[72] = {0x80};
    // A tail of 3 gives 53, and with the 8 length bytes ends at 64; a tail of 60 has no room for
    // the length, so 60 runs on to 128.
    const std::size_t zeros_to = tail_length_ < 56 ? 56 - tail_length_ : 120 - tail_length_;
    for (int i = 0; i < 8; ++i) padding[zeros_to + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    const std::string_view pad(reinterpret_cast<const char*>(padding), zeros_to + 8);
    // The padding ends exactly on a block boundary, so this leaves the tails empty and the states
    // final.
    update(pad, pad);
    std::pair<std::string, std::string> out;
    std::string* const digests[2] = {&out.first, &out.second};
    for (int l = 0; l < 2; ++l) {
        digests[l]->resize(20);
        for (int i = 0; i < 5; ++i) {
            // Each state word is written high byte first, as SHA-1 defines its digest, whatever
            // the host's byte order.
            for (int k = 0; k < 4; ++k)
                (*digests[l])[static_cast<std::size_t>(4 * i + k)] = static_cast<char>(states_[l][i] >> (24 - 8 * k));
        }
    }
    return out;
}

}  // namespace qfdl::platform
