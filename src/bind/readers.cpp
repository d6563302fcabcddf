/*
 * Cold, out-of-line throwers for DictReader::step, raising qx::InternalError with the fixed texts
 * that readers.hpp declares.
 */
#include "bind/readers.hpp"

#include <string>

#include <qx/base/result.hpp>

namespace qx::bind::detail {

void throw_dict_changed_size() { throw qx::InternalError(std::string(kDictChangedSizeText)); }
void throw_dict_keys_changed() { throw qx::InternalError(std::string(kDictKeysChangedText)); }

}  // namespace qx::bind::detail
