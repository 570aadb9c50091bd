/*
 * Builds a configuration in layers. parseargs starts from the table's defaults, gathers the
 * presets and then the argument list into one list of given values, converts each to the type of
 * its default and writes it over that default. The whole argument list is split before anything is
 * converted, so an option without a value is reported ahead of a badly written one. parse_options
 * applies the same conversion to a map without an argument list.
 */
#include "engine/config/ArgumentParser.h"

#include "engine/common/failure.h"
#include "engine/config/TrimBlanks.h"
#include "engine/config/ValueText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qfdl {
namespace {

// Signs are accepted as people write them; from_chars takes only the minus.
std::string_view drop_plus(std::string_view text) {
    // "+-5" keeps its plus, so from_chars rejects it instead of reading -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

BTFailure wrong_format(const std::string& name, const std::string& fault) {
    return BTFailure("wrong format of " + format_key(name) + " - " + fault);
}

// Decimal text, blanks around it allowed, to `Number`; `fault` says what the
// text is not.
template <typename Number>
Number to_number(const std::string& name, const std::string& text, const char* fault) {
    std::string_view digits = drop_plus(trim_blanks(text));
    Number value{};
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Tested first so that a number too large gets its own message: 9223372036854775808, one past
    // the 64-bit maximum, is out of range rather than "not an integer".
    if (error == std::errc::result_out_of_range) throw wrong_format(name, quoted(text) + " is out of range");
    bool finite = true;
    // from_chars reads "inf" and "nan" as valid reals; this turns them away.
    if constexpr (std::is_floating_point_v<Number>) finite = std::isfinite(value);
    // Parsing must use up the whole text: "12x" stops at the x and fails.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || !finite)
        throw wrong_format(name, quoted(text) + fault);
    return value;
}

std::int64_t to_integer(const std::string& name, const std::string& text) {
    // These spellings must match exactly; " True" with a blank goes on to to_number and fails
    // there.
    if (text == "True") return 1;
    if (text == "False") return 0;
    return to_number<std::int64_t>(name, text, " is not an integer");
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
        // A value may be joined to a one-character name: "-p80" gives "p" and "80". A bare "-p"
        // falls through and takes the next item.
        if (item.size() > 2) {
            ++i;
            return std::pair{name, Value(item.substr(2))};
        }
    }
    if (i + 1 >= argv.size()) throw BTFailure("parameter passed in at end with no value");
    // The next item is taken whatever it looks like, so in "--x -1" the "-1" is a value, not an
    // option. It need not be text either; convert_option deals with its kind.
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
        // 3.0 becomes 3, while 3.5 is refused. The bound lies just below 2^63, since casting a
        // larger real to a 64-bit integer is undefined; infinity fails it, and NaN fails the
        // comparison before it.
        if (given.is_real() && given.as_real() == std::trunc(given.as_real()) && std::abs(given.as_real()) < 9.2e18)
            return static_cast<std::int64_t>(given.as_real());
        throw wrong_format(name, "expected an integer");
    }
    if (default_value.is_real()) {
        if (given.is_real()) return given;
        if (given.is_int()) return static_cast<double>(given.as_int());
        if (given.is_string()) return to_number<double>(name, given.as_string(), " is not a number");
        throw wrong_format(name, "expected a number");
    }
    // A default of another kind, such as the none of a required option, names no type to convert
    // to, so the value passes unchanged.
    return given;
}

namespace {

Value convert_known_option(const Config& defaults, const std::string& name, const Value& given) {
    auto found = defaults.find(name);
    if (found == defaults.end()) throw BTFailure("unknown key " + format_key(name));
    return convert_option(name, found->second, given);
}

}  // namespace

void parse_options(const Config& defaults, Config& newvalues) {
    // Entries are converted in key order; when one throws, those before it are already converted.
    for (auto& [name, value] : newvalues) value = convert_known_option(defaults, name, value);
}

ParsedArgs parseargs(const List& argv, const OptionTable& options, std::optional<int> minargs,
                     std::optional<int> maxargs, const Config& presets) {
    ParsedArgs result;
    result.config = defaults_map(options);

    // In the order first given, so the first bad entry is the one reported;
    // a later occurrence replaces the value but keeps the place.
    std::vector<std::pair<std::string, Value>> given;
    // Maps each name to its index in `given`. With a preset a=1 and "--a 2" on the list, a keeps
    // its index and holds 2.
    std::unordered_map<std::string, std::size_t> place;
    auto set_given = [&](const std::string& name, Value value) {
        auto [it, fresh] = place.try_emplace(name, given.size());
        if (fresh)
            given.emplace_back(name, std::move(value));
        else
            given[it->second].second = std::move(value);
    };
    // Presets go in first so that the argument list replaces them.
    for (const auto& [name, value] : presets) set_given(name, value);

    for (std::size_t i = 0; i < argv.size();) {
        if (auto option = take_option(argv, i)) {
            set_given(option->first, std::move(option->second));
        } else {
            result.args.push_back(argv[i].as_string());
            ++i;
        }
    }

    // Only the last value given for a name reaches this point, so one that was replaced is never
    // converted or reported.
    std::vector<std::pair<std::string, Value>> converted;
    for (const auto& [name, value] : given)
        converted.emplace_back(name, convert_known_option(result.config, name, value));
    for (auto& [name, value] : converted) result.config[name] = std::move(value);

    // An option whose default is none is required: if it is still none after all layers, nothing
    // supplied it.
    for (const auto& option : options) {
        if (result.config[option.name].is_none())
            throw BTFailure("Option " + format_key(option.name) + " is required.");
    }
    // Made signed so that comparing with an int limit does not turn a negative limit into a huge
    // unsigned number.
    const auto count = static_cast<long long>(result.args.size());
    if (minargs && count < *minargs) throw BTFailure("Must supply at least " + std::to_string(*minargs) + " args.");
    if (maxargs && count > *maxargs) throw BTFailure("Too many args - " + std::to_string(*maxargs) + " max.");
    return result;
}

}  // namespace qfdl
