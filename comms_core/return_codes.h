#pragma once
/// The texts of composite codes. Decoding never fails: it writes all eight fields of the
/// record on every call, and a field that lies past its table gets a defined text.

#include <cstdint>

#include "platform/platform.h"
#include "zrccc/zrccc.h"

namespace zrccc {

/// Fills `out` with the four ids and texts of `code`. `is_api` non-zero: the code came from an
/// exported method (thread and kind then read as 0 with the "API ERROR" texts). The detail
/// text of errors 12 and 13 is an abort reason, of 14 a network state, of every other error
/// the OS's text for the whole detail (0 to 99,999), from `platform`; `detail_id` keeps only its
/// low byte.
void DecodeReturnCode(Platform& platform, int is_api, std::uint32_t code,
                      zrccc_return_code_object* out);

}  // namespace zrccc
