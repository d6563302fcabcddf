#pragma once
// Whether every value of an fdmap payload decodes, nested fdmaps (ext 30
// anywhere in the tree) expanded in turn, as a whole-set conversion to a
// dict decodes them. Edits promise this of their result whenever their input
// had it.
#include <cstdint>
#include <vector>

#include "qx/fdmap/fdmap.hpp"

namespace qx_fuzz {

inline bool reads_back(qx::ByteView payload, std::uint32_t depth = 0) {
  auto map = qx::fdmap_to_value(payload, depth);
  if (!map) return false;
  // The tree may be a thousand levels deep: walked with a stack of its own.
  std::vector<const qx::Value*> todo = {&*map};
  while (!todo.empty()) {
    const qx::Value* v = todo.back();
    todo.pop_back();
    if (v->is(qx::ValueKind::Array)) {
      for (const qx::Value& item : v->as_array()) todo.push_back(&item);
    } else if (v->is(qx::ValueKind::Map)) {
      for (const auto& [key, value] : v->as_map()) {
        todo.push_back(&key);
        todo.push_back(&value);
      }
    } else if (v->is(qx::ValueKind::Nested)) {
      todo.push_back(&v->as_nested());
    } else if (v->is(qx::ValueKind::Ext) && v->as_ext().type == qx::kFdmapExtType) {
      if (!reads_back(v->as_ext().payload, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace qx_fuzz
