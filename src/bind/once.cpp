/*
 * Catches a thread entering a once-cell it is already filling: each FillScope pushes its cell onto
 * a per-thread list and pops it when destroyed, so scopes must nest.
 */
#include "bind/once.hpp"

#include <qx/base/result.hpp>
#include <qx/base/thread_slot.hpp>

#include <algorithm>

namespace qx::bind::detail {
namespace {

// The cells the thread is filling, innermost last.
struct FillingCells {
  std::vector<const void*> cells;
};

[[noreturn, gnu::cold]] void throw_once_reentered() {
  throw qx::InternalError("a process-wide once-cell was entered again by the thread that is filling it");
}

}  // namespace

FillScope::FillScope(const void* cell) : filling_(nullptr) {
  FillingCells* thread = ThreadSlot<FillingCells>::get();
  // With no thread slot, the scope tracks nothing and its destructor does nothing.
  if (thread == nullptr) return;
  if (std::ranges::find(thread->cells, cell) != thread->cells.end()) throw_once_reentered();
  thread->cells.push_back(cell);
  filling_ = &thread->cells;
}

FillScope::~FillScope() {
  if (filling_ != nullptr) filling_->pop_back();
}

}  // namespace qx::bind::detail
