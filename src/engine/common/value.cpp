/*
 * Looks up dictionary entries without copying; the returned pointer lasts only while the entry
 * does.
 */
#include "engine/common/value.h"

namespace qfdl {

const Value* Value::find(const std::string& key) const {
    const auto* dict = std::get_if<Dict>(&v_);
    if (!dict) return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

}  // namespace qfdl
