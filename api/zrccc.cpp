#include "zrccc/zrccc.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "comms_core/comms_core.h"
#include "comms_core/return_codes.h"
#include "contracts/codes.h"
#include "platform/default_platform.h"

namespace {

using zrccc::CommsCore;

// Time-outs wider than 32 bits wait as long as the queues can.
std::uint32_t ClampTimeout(unsigned long timeout_ms) {
  return static_cast<std::uint32_t>(
      std::min<unsigned long>(timeout_ms, std::numeric_limits<std::uint32_t>::max()));
}

// Codes are 32-bit; a wider argument keeps its low 32 bits.
std::uint32_t Code32(unsigned long code) {
  return static_cast<std::uint32_t>(code);
}

// An object whose core could not be allocated stays closed: Open reports the allocation
// failure, every other method reports a closed link.
constexpr std::uint32_t kCodeNoCore = zrccc::MakeCode(0, 0, zrccc::kErrNoMemory, 0);

// The process environment is consulted here, at construction, and nowhere else in the
// library, so that a running link never changes device behind its user's back.
std::string DeviceFromEnvironment() {
  std::string device = zrccc::EnvironmentValue("ZRCCC_COM1");
  return device.empty() ? std::string(zrccc::kDefaultSerialDevice) : device;
}

}  // namespace

ZURIvaDozidevidOvero::ZURIvaDozidevidOvero() : ZURIvaDozidevidOvero(nullptr) {}

ZURIvaDozidevidOvero::ZURIvaDozidevidOvero(const char* device) : core_(nullptr) {
  std::unique_ptr<zrccc::Platform> platform;
  try {
    platform = zrccc::MakeDefaultPlatform(device != nullptr ? std::string(device)
                                                            : DeviceFromEnvironment());
  } catch (const std::bad_alloc&) {
    return;  // no core, as when the core itself cannot be allocated
  }
  if (platform == nullptr) return;
  core_ = new (std::nothrow) CommsCore(std::move(platform));
}

ZURIvaDozidevidOvero::~ZURIvaDozidevidOvero() {
  if (core_ == nullptr) return;
  core_->Close();
  delete core_;
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_Open(
    const unsigned short* /*port_name*/, unsigned long baud_rate, unsigned char tx_queue_count,
    unsigned char rx_queue_count, unsigned char* own_address, unsigned char* rx_filter) {
  if (core_ == nullptr) return kCodeNoCore;
  return core_->Open(baud_rate, tx_queue_count, rx_queue_count, own_address, rx_filter);
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_Close() {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->Close();
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_SetRXFilter(unsigned char filter) {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->SetRxFilter(filter);
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_GetRXFilter(unsigned char* filter) {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->GetRxFilter(filter);
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_WriteMsgQueue(void* message, unsigned long message_size,
                                                        unsigned long timeout_ms) {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->WriteMessage(message, message_size, ClampTimeout(timeout_ms));
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_ReadMsgQueue(zrccc_host_comms_object* message,
                                                       unsigned long timeout_ms) {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->ReadMessage(message, ClampTimeout(timeout_ms));
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_FlushMsgQueue(unsigned char flags) {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->FlushQueues(flags);
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_CleanCOMMs() {
  if (core_ == nullptr) return zrccc::kCodeClosed;
  return core_->CleanComms();
}

std::uint32_t ZURIvaDozidevidOvero::ZRCCC_GetReturnCode(int is_api, unsigned long code,
                                                        zrccc_return_code_object* out) {
  if (core_ != nullptr) return core_->GetReturnCode(is_api, Code32(code), out);
  // Decoding needs only the OS's error texts, which a platform on the stack provides.
  zrccc::DefaultPlatform platform;
  if (out != nullptr) zrccc::DecodeReturnCode(platform, is_api, Code32(code), out);
  return zrccc::kCodeOk;
}
