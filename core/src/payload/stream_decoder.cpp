#include "qx/payload/stream_decoder.hpp"

namespace qx {

Result<StreamDecoder, WireError> StreamDecoder::zstd(WireError failure, WireError init_failure) {
  auto zstd = ZstdBlockDecoder::open(failure, init_failure);
  if (!zstd) return fail(zstd.error());
  StreamDecoder decoder;
  decoder.zstd_ = std::move(*zstd);
  decoder.compressed_ = true;
  return decoder;
}

Result<ByteView, WireError> StreamDecoder::decode() {
  auto used = zstd_.step(held_.view().subspan(used_));
  if (!used) return fail(used.error());
  used_ += *used;
  if (used_ == held_.size()) {  // let the piece go as soon as it is read
    held_ = SharedBytes();
    used_ = 0;
  }
  needs_input_ = held_.empty();
  return zstd_.output();
}

}  // namespace qx
