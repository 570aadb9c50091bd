#include "host/SourceUrl.h"

#include <algorithm>
#include <cstdint>

namespace qfdl {

// A byte search is a search by character here: "/" and "." never occur inside
// a multi-byte character, neither in UTF-8 nor in GBK.
SourceSplit SplitSourceUrl(const std::string& sourceUrl) {
    const auto position = [&](char c) {
        const std::size_t at = sourceUrl.rfind(c);
        return at == std::string::npos ? std::int64_t{-1} : static_cast<std::int64_t>(at);
    };
    const std::int64_t slash = position('/');
    const std::int64_t dot = position('.');

    SourceSplit split;
    split.baseUrl = sourceUrl.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, slash)));
    const std::int64_t length = std::max<std::int64_t>(0, dot - slash - 1);
    split.installerName = sourceUrl.substr(static_cast<std::size_t>(slash + 1), static_cast<std::size_t>(length));
    return split;
}

}  // namespace qfdl
