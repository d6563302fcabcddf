#include "qx/prepare.hpp"

#include <array>
#include <cstddef>

#include "qx/base/keyed_hash.hpp"
#include "qx/base/thread_slot.hpp"
#include "qx/m1/kmac.hpp"

namespace qx {
namespace {

constexpr std::array<std::string_view, 1> kMessages = {
    "no pthread key left for freeing per-thread storage at thread exit",
};
static_assert(static_cast<std::size_t>(PrepareError::ThreadExitKey) == 0 && kMessages.size() == 1);

}  // namespace

std::string_view message(PrepareError error) noexcept { return kMessages[static_cast<std::size_t>(error)]; }

Status<PrepareError> prepare() noexcept {
  (void)process_hash_key();
  (void)m1::fetch_algorithms();
  if (!thread_block::make_exit_key()) return fail(PrepareError::ThreadExitKey);
  return {};
}

PreparedState prepared_state() noexcept {
  return {process_hash_key_drawn(), m1::algorithms_fetched(), thread_block::exit_key_made()};
}

}  // namespace qx
