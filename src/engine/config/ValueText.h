#pragma once
// How configuration values are written out: in settings files and as the
// literal defaults of the help text.

#include "engine/common/value.h"

#include <string>

namespace qfdl {

// Text as it is, integers in decimal, reals always with a fractional part or
// exponent (0.5, 120.0, 1e+16); other kinds give the empty text.
std::string value_text(const Value& value);

// As value_text, but text in quotes: single quotes, or double quotes when the
// text holds a single quote and no double quote; backslashes and a quote that
// matches the delimiter are escaped with a backslash.
std::string value_literal(const Value& value);

}  // namespace qfdl
