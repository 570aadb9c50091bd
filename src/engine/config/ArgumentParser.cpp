#include "engine/config/ArgumentParser.h"

#include "engine/common/failure.h"
#include "engine/config/ValueText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qfdl {
namespace {

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Signs are accepted as people write them; from_chars takes only the minus.
std::string_view drop_plus(std::string_view text) {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

BTFailure wrong_format(const std::string& name, const std::string& fault) {
    return BTFailure("wrong format of " + format_key(name) + " - " + fault);
}

std::int64_t to_integer(const std::string& name, const std::string& text) {
    if (text == "True") return 1;
    if (text == "False") return 0;
    std::string_view digits = drop_plus(trim(text));
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) throw wrong_format(name, quoted(text) + " is out of range");
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        throw wrong_format(name, quoted(text) + " is not an integer");
    return value;
}

double to_real(const std::string& name, const std::string& text) {
    std::string_view digits = drop_plus(trim(text));
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) throw wrong_format(name, quoted(text) + " is out of range");
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || !std::isfinite(value))
        throw wrong_format(name, quoted(text) + " is not a number");
    return value;
}

// The name at position `i` of `argv` and the value it takes; advances `i`
// past both. Absent when the item is a positional argument.
std::optional<std::pair<std::string, Value>> take_option(const List& argv, std::size_t& i) {
    if (!argv[i].is_string()) throw BTFailure("argument " + std::to_string(i + 1) + " is not text");
    const std::string& item = argv[i].as_string();
    if (item.empty() || item[0] != '-') return std::nullopt;

    std::string name;
    if (item.size() >= 2 && item[1] == '-') {
        name = item.substr(2);
    } else {
        name = item.substr(1, 1);
        if (item.size() > 2) {
            ++i;
            return std::pair{name, Value(item.substr(2))};
        }
    }
    if (i + 1 >= argv.size()) throw BTFailure("parameter passed in at end with no value");
    i += 2;
    return std::pair{name, argv[i - 1]};
}

}  // namespace

std::string format_key(const std::string& key) { return key.size() == 1 ? "-" + key : "--" + key; }

Value convert_option(const std::string& name, const Value& default_value, const Value& given) {
    if (default_value.is_string()) {
        if (given.is_string()) return given;
        if (given.is_int()) return std::to_string(given.as_int());
        if (given.is_real()) return value_text(given);
        throw wrong_format(name, "expected text");
    }
    if (default_value.is_int()) {
        if (given.is_int()) return given;
        if (given.is_string()) return to_integer(name, given.as_string());
        if (given.is_real() && given.as_real() == std::trunc(given.as_real()) && std::abs(given.as_real()) < 9.2e18)
            return static_cast<std::int64_t>(given.as_real());
        throw wrong_format(name, "expected an integer");
    }
    if (default_value.is_real()) {
        if (given.is_real()) return given;
        if (given.is_int()) return static_cast<double>(given.as_int());
        if (given.is_string()) return to_real(name, given.as_string());
        throw wrong_format(name, "expected a number");
    }
    return given;
}

void parse_options(const Config& defaults, Config& newvalues) {
    for (auto& [name, value] : newvalues) {
        auto found = defaults.find(name);
        if (found == defaults.end()) throw BTFailure("unknown key " + format_key(name));
        value = convert_option(name, found->second, value);
    }
}

ParsedArgs parseargs(const List& argv, const OptionTable& options, std::optional<int> minargs,
                     std::optional<int> maxargs, const Config& presets) {
    ParsedArgs result;
    result.config = defaults_map(options);

    // In the order first given, so the first bad entry is the one reported;
    // a later occurrence replaces the value but keeps the place.
    std::vector<std::pair<std::string, Value>> given(presets.begin(), presets.end());
    auto set_given = [&given](std::string name, Value value) {
        for (auto& entry : given) {
            if (entry.first == name) {
                entry.second = std::move(value);
                return;
            }
        }
        given.emplace_back(std::move(name), std::move(value));
    };

    for (std::size_t i = 0; i < argv.size();) {
        if (auto option = take_option(argv, i)) {
            set_given(std::move(option->first), std::move(option->second));
        } else {
            result.args.push_back(argv[i].as_string());
            ++i;
        }
    }

    std::vector<std::pair<std::string, Value>> converted;
    for (const auto& [name, value] : given) {
        auto found = result.config.find(name);
        if (found == result.config.end()) throw BTFailure("unknown key " + format_key(name));
        converted.emplace_back(name, convert_option(name, found->second, value));
    }
    for (auto& [name, value] : converted) result.config[name] = std::move(value);

    for (const auto& option : options) {
        if (result.config[option.name].is_none())
            throw BTFailure("Option " + format_key(option.name) + " is required.");
    }
    const auto count = static_cast<long long>(result.args.size());
    if (minargs && count < *minargs) throw BTFailure("Must supply at least " + std::to_string(*minargs) + " args.");
    if (maxargs && count > *maxargs) throw BTFailure("Too many args - " + std::to_string(*maxargs) + " max.");
    return result;
}

}  // namespace qfdl
