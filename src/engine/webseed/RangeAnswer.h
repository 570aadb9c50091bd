#pragma once
// Judges a server's answer to a Range request before any of its body is
// used: only a 206 naming exactly the bytes asked for is taken.

#include "platform/http.h"

#include <cstdint>
#include <string>

namespace qfdl {

struct RangeVerdict {
    enum class Kind {
        take,      // the body is the asked bytes
        redirect,  // ask `location` instead
        gone,      // the server will not have it (4xx): stop asking this server
        retry,     // a passing failure (5xx, 429, 408): ask again later
        refused,   // an answer that cannot be used (no Range support, wrong range or length)
    };
    Kind kind;
    std::string text;      // why, for the user; empty for take
    std::string location;  // for redirect: the Location value as sent
};

RangeVerdict judge_range_answer(const http::Response& head, std::int64_t offset, std::int64_t length);

}  // namespace qfdl
