/*
 * Draws every number from one generator, holding the mutex for each request so that threads can
 * share it.
 */
#include "engine/common/random.h"

namespace qfdl {

Random& Random::engine() {
    static Random source;
    return source;
}

Random::Random() {
    std::random_device entropy;
    // Two draws fill the 64-bit seed, the first in the upper half.
    generator_.seed((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
}

void Random::seed(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    generator_.seed(value);
}

// lo must not exceed hi; the distribution requires it.
std::int64_t Random::between(std::int64_t lo, std::int64_t hi) {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(generator_);
}

double Random::real() {
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
}

std::string Random::bytes(std::size_t count) {
    std::lock_guard lock(mutex_);
    // Drawn as int because the standard distribution does not support char types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(byte(generator_));
    return out;
}

}  // namespace qfdl
