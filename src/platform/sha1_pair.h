#pragma once
// Two SHA-1 digests computed side by side, for two messages of the same
// length fed in step. A CPU whose SHA unit waits on the latency of its round
// instruction (AMD's) hashes two interleaved messages in little more time
// than one: about 1.6 times the bytes per second of a single stream. Where
// the SHA instructions are missing, it hashes the two one after the other.

#include "platform/sha1.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qfdl::platform {

class Sha1Pair {
public:
    enum class Method { fastest, portable };

    explicit Sha1Pair(Method method = Method::fastest);

    // Whether this CPU hashes a pair faster than two single messages.
    static bool interleaves();

    // The next bytes of each message: `first` and `second` have the same size.
    void update(std::string_view first, std::string_view second);
    // The 20-byte digests of the two messages; the object is then spent.
    std::pair<std::string, std::string> digests();

private:
    using State = std::array<std::uint32_t, 5>;

    // Interleaved: the chaining states, and the bytes short of a whole block.
    std::array<State, 2> states_{};
    std::array<std::array<unsigned char, 64>, 2> tails_{};
    std::size_t tail_length_ = 0;
    std::uint64_t length_ = 0;
    // One after the other, where the CPU cannot interleave.
    std::optional<std::pair<Sha1, Sha1>> portable_;
};

}  // namespace qfdl::platform
