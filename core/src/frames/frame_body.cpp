/*
 * Measures a frame's payload in plan() and then emits it in write(), so the header can declare the
 * payload's length before the body is appended. plan() picks one of four kinds and records what
 * write() will need: a view of raw bytes, a scratch buffer holding a fully written container, or a
 * scratch holding only an STP header plus a pointer to the value that is still to be encoded.
 * write() relies on a successful plan() on the same object. The planned payload must outlive the
 * FrameBody, because lent_ and stp_value_ point into it.
 */
#include "frame_body.hpp"

#include "qx/container/header.hpp"
#include "qx/frames/request.hpp"
#include "qx/serialization/msgpack.hpp"

namespace qx::frames_detail {

Status<WireError> FrameBody::plan(const Payload& payload) {
  const TempDataObject* body = payload.eager();
  if (body == nullptr) return fail(WireError::invalid(kStreamPayloadRefusal));
  // An empty body leaves kind_ as None, so mode() reports no payload and length() stays 0.
  if (body->is_empty() || body->is_effectively_empty()) return {};

  if (const SharedBytes* raw = body->raw_bytes()) {
    kind_ = Kind::Lent;
    lent_ = raw->view();
    length_ = lent_.size();
    return {};
  }

  const Container* container = body->decoded_container();
  if (container == nullptr) throw InternalError("a body that is neither empty, raw nor decoded");
  // The lease is held in the scratch_ member, so the views in planned_ stay valid until write()
  // runs.
  ByteBuffer& scratch = scratch_.emplace().buffer();
  if (const Stp* stp = container->get_if<Stp>(); stp != nullptr && !stp->compression) {
    // The writer's order: the STP header's errors, then the value's.
    if (auto s = write_stp_header(stp->version, CompressionInfo(), scratch); !s) return s;
    std::size_t value_length = 0;
    if (!encoded_len(stp->value, 0, value_length)) return fail(WireError::invalid("bad msgpack payload"));
    kind_ = Kind::InlineStp;
    planned_ = scratch.view();
    stp_value_ = &stp->value;
    length_ = scratch.size() + value_length;
    return {};
  }
  if (auto s = container->write_to(scratch); !s) return s;
  kind_ = Kind::Scratch;
  planned_ = scratch.view();
  length_ = scratch.size();
  return {};
}

Result<ByteView, WireError> FrameBody::write(ByteBuffer& out, bool lend) const {
  switch (kind_) {
    case Kind::None:
      return ByteView();
    case Kind::Lent:
      if (lend) return lent_;
      out.append(lent_);
      return ByteView();
    case Kind::Scratch:
      out.append(planned_);
      return ByteView();
    case Kind::InlineStp: {
      const std::size_t start = out.size();
      out.append(planned_);
      // encoded_len does not apply the 2^32 limits of the format; the
      // encoder does, so it can still refuse here.
      if (!encode_value(*stp_value_, out, 0)) return fail(WireError::invalid("bad msgpack payload"));
      // The header has already declared the measured length, so a different encoded size cannot be
      // put right at this point.
      if (out.size() - start != length_) throw InternalError("STP value length differs from its measure");
      return ByteView();
    }
  }
  return ByteView();
}

}  // namespace qx::frames_detail
