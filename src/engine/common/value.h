#pragma once
// The engine's dynamic value: decoded bencoding, configuration values and the
// status map. Integers are 64-bit; reals stay distinct from integers because
// readers of the status map tell them apart.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qfdl {

class Value;
using List = std::vector<Value>;
// Keys order as unsigned byte strings (std::string compares through
// char_traits<char>, which compares as unsigned char), as bencoding requires.
using Dict = std::map<std::string, Value>;

// Already-encoded bencoding, emitted unchanged by the encoder.
struct Bencached {
    std::string bencoded;
    bool operator==(const Bencached&) const = default;
};

class Value {
public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, List, Dict, Bencached>;

    Value() = default;
    Value(int v) : v_(static_cast<std::int64_t>(v)) {}
    Value(long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
    Value(double v) : v_(v) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(List v) : v_(std::move(v)) {}
    Value(Dict v) : v_(std::move(v)) {}
    Value(Bencached v) : v_(std::move(v)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_dict() const { return std::holds_alternative<Dict>(v_); }
    bool is_bencached() const { return std::holds_alternative<Bencached>(v_); }

    // Accessors throw std::bad_variant_access on a kind mismatch: callers that
    // handle outside data check the kind first.
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_real() const { return std::get<double>(v_); }
    // An integer or a real as a real.
    double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_real(); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Dict& as_dict() const { return std::get<Dict>(v_); }
    Dict& as_dict() { return std::get<Dict>(v_); }
    const Bencached& as_bencached() const { return std::get<Bencached>(v_); }

    // The entry under `key` of a dictionary, or null when this is not a
    // dictionary or has no such key.
    const Value* find(const std::string& key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

// The configuration map: option name to value (integer, real or text).
using Config = Dict;

}  // namespace qfdl
