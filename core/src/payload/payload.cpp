#include "qx/payload/payload.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "qx/container/header.hpp"

namespace qx {

namespace {

Result<ContainerInfo, WireError> read_info(ByteView container) noexcept {
  if (container.size() < 2) return fail(WireError::truncated());
  auto header = read_container_header(container);
  if (!header) return fail(header.error());
  return ContainerInfo{header->version(), header->payload_offset(), header->compression(), header->type_code()};
}

// The header of the queued bytes, read from at most probe_cap of them. Most
// headers sit in the first chunk and are read there in place; a header cut
// by a chunk boundary is read from a copy of the first probe_cap bytes.
Result<ContainerInfo, WireError> probe_queue(const PayloadQueue& queue, std::size_t probe_cap) {
  ByteView first;
  if (!queue.chunks.empty()) first = queue.chunks.front().view();
  first = first.first(std::min(first.size(), probe_cap));
  auto info = read_info(first);
  if (info || info.error() != WireError::truncated() || first.size() == probe_cap || queue.chunks.size() < 2) {
    return info;
  }
  ByteBuffer copy(probe_cap);
  for (const SharedBytes& chunk : queue.chunks) {
    const std::size_t take = std::min(chunk.size(), probe_cap - copy.size());
    copy.append(chunk.data(), take);
    if (copy.size() == probe_cap) break;
  }
  return read_info(copy.view());
}

}  // namespace

std::string_view ContainerInfo::kind() const noexcept {
  switch (type_code) {
    case 1: return "itp";
    case 2: return "stp";
    case 3: return "vfsd";
    case 4: return "fat";
    case 5: return "dmp";
    default: return "unknown";
  }
}

HeaderPoll PayloadHeaderFuture::poll() {
  if (auto* ready = std::get_if<Result<ContainerInfo, WireError>>(&state_)) {
    HeaderPoll out(std::move(*ready));
    state_ = Done{};
    return out;
  }
  auto* probing = std::get_if<Probing>(&state_);
  if (probing == nullptr) throw InternalError("PayloadHeaderFuture polled after completion");

  PayloadShared::Lock lock(*probing->source);
  if (lock.poisoned()) return fail(WireError::invalid("payload state mutex poisoned"));
  const std::size_t cap = probing->probe_cap;
  std::size_t available = 0;  // queued bytes, counted up to the cap
  for (const SharedBytes& chunk : lock->chunks) {
    available += std::min(chunk.size(), cap - available);
    if (available == cap) break;
  }
  auto info = probe_queue(*lock, cap);
  const bool open = lock->open();
  lock.unlock();

  if (info || info.error() != WireError::truncated()) return info;
  // A header longer than the probe would never be read: say so rather than
  // stay Pending (Open) or call a whole container truncated (Finished).
  if (available == cap) return fail(WireError::invalid("container header exceeds probe cap"));
  if (open) return std::nullopt;
  return info;
}

SharedBytes drain(PayloadQueue& queue) {
  queue.queued_bytes = 0;
  if (queue.chunks.size() == 1) {
    SharedBytes only = std::move(queue.chunks.front());
    queue.chunks.clear();
    return only;
  }
  std::size_t total = 0;
  for (const SharedBytes& chunk : queue.chunks) {
    if (chunk.size() > std::numeric_limits<std::size_t>::max() - total) throw std::bad_alloc();
    total += chunk.size();
  }
  SharedBytes::Writer out;
  out.reserve(total);
  std::size_t at = 0;
  for (const SharedBytes& chunk : queue.chunks) {
    if (!chunk.empty()) std::memcpy(out.data() + at, chunk.data(), chunk.size());
    at += chunk.size();
  }
  out.set_size(total);
  queue.chunks.clear();
  return out.finish();
}

void Payload::materialize() {
  auto* source = std::get_if<PayloadSharedRef>(&v_);
  if (source == nullptr) return;
  SharedBytes bytes;
  {
    PayloadShared::Lock lock(**source);
    if (lock.poisoned() || !lock->finished() || lock->consumed) return;
    lock->consumed = true;
    bytes = drain(*lock);
  }
  v_ = bytes.empty() ? TempDataObject::empty() : TempDataObject::raw(std::move(bytes));
}

TempDataObject Payload::into_tdo() && {
  materialize();
  if (auto* body = std::get_if<TempDataObject>(&v_)) return std::move(*body);
  v_ = TempDataObject::empty();  // drops the reference to the source
  return {};
}

PayloadHeaderFuture Payload::header(const PayloadLimits& limits) const {
  if (const auto* source = std::get_if<PayloadSharedRef>(&v_)) return PayloadHeaderFuture(*source, limits.probe_cap);
  const TempDataObject& body = std::get<TempDataObject>(v_);
  if (body.is_empty()) return PayloadHeaderFuture(fail(WireError::invalid("empty payload has no container header")));
  auto bytes = body.serialize();
  if (!bytes) return PayloadHeaderFuture(fail(bytes.error()));
  return PayloadHeaderFuture(read_info(bytes->view()));
}

}  // namespace qx
