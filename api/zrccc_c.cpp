// The C interface: each function forwards to the exported class's method of the same purpose,
// so C callers and C++ callers get one behaviour.
#include "zrccc/zrccc_c.h"

#include <new>

#include "comms_core/return_codes.h"
#include "contracts/codes.h"
#include "platform/default_platform.h"
#include "zrccc/zrccc.h"

// The opaque handle of the C interface is the class itself, wrapped so the C name stays a type
// of its own.
struct zrccc_link {
  explicit zrccc_link(const char* device) : object(device) {}
  ZURIvaDozidevidOvero object;
};

extern "C" {

zrccc_link* ZRCCC_CALL zrccc_link_create(const char* device) {
  // The class's constructor does not throw: an object whose core could not be allocated stays
  // closed and its Open reports the failure. Only the handle itself can fail here.
  return new (std::nothrow) zrccc_link(device);
}

void ZRCCC_CALL zrccc_link_destroy(zrccc_link* link) {
  delete link;  // the destructor closes an open link
}

uint32_t ZRCCC_CALL zrccc_open(zrccc_link* link, uint32_t baud_rate, uint8_t tx_queue_count,
                               uint8_t rx_queue_count, uint8_t* own_address, uint8_t* rx_filter) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_Open(nullptr, baud_rate, tx_queue_count, rx_queue_count, own_address,
                                 rx_filter);
}

uint32_t ZRCCC_CALL zrccc_close(zrccc_link* link) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_Close();
}

uint32_t ZRCCC_CALL zrccc_set_rx_filter(zrccc_link* link, uint8_t filter) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_SetRXFilter(filter);
}

uint32_t ZRCCC_CALL zrccc_get_rx_filter(zrccc_link* link, uint8_t* filter) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_GetRXFilter(filter);
}

uint32_t ZRCCC_CALL zrccc_write(zrccc_link* link, const void* message, uint32_t message_size,
                                uint32_t timeout_ms) {
  if (link == nullptr) return zrccc::kCodeClosed;
  // The method only reads the record; its parameter is not const for the C++ signature's sake.
  return link->object.ZRCCC_WriteMsgQueue(const_cast<void*>(message), message_size, timeout_ms);
}

uint32_t ZRCCC_CALL zrccc_read(zrccc_link* link, zrccc_host_comms_object* message,
                               uint32_t timeout_ms) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_ReadMsgQueue(message, timeout_ms);
}

uint32_t ZRCCC_CALL zrccc_flush(zrccc_link* link, uint8_t flags) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_FlushMsgQueue(flags);
}

uint32_t ZRCCC_CALL zrccc_clean(zrccc_link* link) {
  if (link == nullptr) return zrccc::kCodeClosed;
  return link->object.ZRCCC_CleanCOMMs();
}

uint32_t ZRCCC_CALL zrccc_get_return_code(int32_t is_api, uint32_t code,
                                          zrccc_return_code_object* out) {
  // Decoding needs no link, only the system's error texts, which a platform on the stack gives.
  zrccc::DefaultPlatform platform;
  if (out != nullptr) zrccc::DecodeReturnCode(platform, is_api, code, out);
  return zrccc::kCodeOk;
}

}  // extern "C"
